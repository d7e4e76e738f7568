// Makes the program's exported functions work where another process mapped
// the program as a module.
//
// A process that loads an executable with LoadLibraryW gets it mapped "as if
// with DONT_RESOLVE_DLL_REFERENCES": its imports are not bound (every call of
// a system function through the import table would jump into nowhere) and,
// under Wine, its base relocations are not applied when it lands elsewhere
// than the address it was linked for. The executable's own start-up code does
// not run either.
//
// EnsureProgramBound() finishes the job on the first call of an exported
// function: it applies the base relocations and binds the imports, once per
// mapping, from the process's list of loaded modules. In the program's own
// process (the loader did everything) it only notes that. Every exported
// function calls it before anything else and fails when it returns false.
#pragma once

namespace kx {

bool EnsureProgramBound();

}  // namespace kx
