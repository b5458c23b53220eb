// Keeps the os library non-empty on every platform.
void corvanta_os_anchor() {}
