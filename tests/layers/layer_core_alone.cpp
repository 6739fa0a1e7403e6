// Links the core layer whole with only the layers below it (see
// CMakeLists.txt): the check is that this program links.
int main() { return 0; }
