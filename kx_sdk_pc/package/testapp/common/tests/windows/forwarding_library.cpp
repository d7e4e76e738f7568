// The one export of the forwarding library that is its own.
extern "C" int Direct() { return 42; }
