// A shared library without the archive tool's interface.
extern "C" __attribute__((visibility("default"))) int something_else(void) { return 1; }
