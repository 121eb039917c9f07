// A shared library that is no Qt plug-in: the loader skips it without a word.
extern "C" int tarvexPlainLibraryValue() { return 7; }
