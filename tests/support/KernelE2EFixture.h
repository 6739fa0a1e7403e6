#pragma once

// End-to-end tests with a stand-in kernel: the built tazclient reaches a fake
// vhci controller (FakeVhci behind FakeVhciServer, through TAZ_VHCI_SOCKET)
// and a fake hub found by hand. The test plays the kernel's side: it sends
// USB/IP submits (support/KernelSubmits.h) and unlinks on an attached port
// and reads the replies.
//
// A derived fixture builds `hub` in its constructor; SetUp starts the server
// and the hub after the client frame, TearDown ends the client first.

#include "fakehub/FakeHub.h"
#include "fakevhci/FakeVhci.h"
#include "fakevhci/FakeVhciServer.h"
#include "support/ClientE2EFixture.h"
#include "support/KernelSubmits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class KernelE2EFixture : public ClientE2EFixture {
protected:
    KernelE2EFixture();

    void SetUp() override;
    void TearDown() override;

    // Options of a hub called `name`, at host "<name in lower case>.local".
    static fakehub::FakeHub::Options namedHub(const std::string& name);

    using ClientE2EFixture::startClient;
    // Starts the client with automatic finding off and `hub` as its one manual
    // hub. Call through ASSERT_NO_FATAL_FAILURE.
    void startClient();

    // Asks "LIST" until the reply holds `text`; the failure carries the last reply.
    ::testing::AssertionResult listHolding(const std::string& text,
                                           std::chrono::seconds limit = std::chrono::seconds(20));

    // "USE" of the device, then waits until it is attached to `port`; returns its devid.
    uint32_t use(const std::string& device, unsigned port);

    // One submit on the port and its reply, which must answer that seqnum.
    FakeVhci::Reply roundTrip(unsigned port, const FakeVhci::Submit& submit);

    FakeVhci vhci;
    FakeVhciServer server;
    std::unique_ptr<fakehub::FakeHub> hub;
};
