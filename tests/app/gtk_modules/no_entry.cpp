// A shared object that is no GTK module: it lacks the entry.
extern "C" __attribute__((visibility("default"))) int quarlotun_something_else(void) { return 1; }
