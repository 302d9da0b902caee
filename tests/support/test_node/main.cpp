#include "test_node/test_node.hpp"
int main() { return 0; }
