// placeholder
#include <gtest/gtest.h>
// An empty test, which passes as soon as the test program runs.
TEST(Connection, Placeholder) {}
