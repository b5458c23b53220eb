// Keeps the test support library non-empty.
void quellion_test_support_anchor() {}
