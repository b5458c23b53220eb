// Keeps the core library non-empty while an area has no sources yet.
void corvanta_core_anchor() {}
