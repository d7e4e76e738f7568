// A library planted beside a client under the name of a system library the
// program imports. It exports none of that library's routines: a binding
// that took it would fail.
extern "C" int PlantedLibrary() { return 0; }
