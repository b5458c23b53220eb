// Keeps the test support library non-empty.
void corvanta_test_support_anchor() {}
