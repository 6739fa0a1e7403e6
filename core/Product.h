#pragma once

// The product's name, as users and the system log see it.
constexpr const char* kProductName = "Morvalent Connector";
