// Binding of the program's image when it was mapped as a module (see
// module_binding.h). This code runs before the image is bound: it must reach
// nothing through the import table and no absolute address in static data,
// and the compiler must not turn its loops into library calls (built with
// -fno-tree-loop-distribute-patterns and -mcmodel=small; the test
// windows.module_binding_needs_nothing_bound checks that the object refers to
// nothing but itself and the image base).
#include "common/module_binding.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

// The linker's symbol at the start of this image (declared without a size so
// that the compiler does not bound accesses through it).
extern "C" uint8_t __ImageBase[];

namespace kx {
namespace {

enum BindingState : int32_t { kUnbound, kBinding, kBound, kFailed };
constinit std::atomic<int32_t> g_binding{kUnbound};

uint8_t* Image() { return __ImageBase; }

IMAGE_NT_HEADERS64* Headers(uint8_t* image) {
  return reinterpret_cast<IMAGE_NT_HEADERS64*>(image + reinterpret_cast<IMAGE_DOS_HEADER*>(image)->e_lfanew);
}

IMAGE_DATA_DIRECTORY& Directory(uint8_t* image, int index) {
  return Headers(image)->OptionalHeader.DataDirectory[index];
}

// ---- the process's loaded modules, from its environment block ----
// Documented x64 layouts: PEB.Ldr at 0x18; PEB_LDR_DATA.InLoadOrderModuleList
// at 0x10; in each entry: InLoadOrderLinks at 0, DllBase at 0x30,
// BaseDllName (a counted UTF-16 string) at 0x58.
struct CountedText {
  uint16_t length;  // bytes
  uint16_t capacity;
  uint32_t padding;
  const wchar_t* text;
};

wchar_t Lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }

// `name` of `length` characters equals the module name, ignoring case; a
// module name may carry ".dll" that `name` leaves out.
bool SameModuleName(const CountedText& module, const char* name, int length) {
  const int units = module.length / 2;
  if (units != length && units != length + 4) return false;
  for (int i = 0; i < length; ++i) {
    if (Lower(module.text[i]) != Lower(static_cast<wchar_t>(name[i]))) return false;
  }
  if (units == length) return true;
  const wchar_t* ext = module.text + length;
  return ext[0] == L'.' && Lower(ext[1]) == L'd' && Lower(ext[2]) == L'l' && Lower(ext[3]) == L'l';
}

uint8_t* ProcessEnvironmentBlock() {
  uint8_t* peb;
  asm("movq %%gs:0x60, %0" : "=r"(peb));
  return peb;
}

uint8_t* LoadedModule(const char* name, int length) {
  uint8_t* peb = ProcessEnvironmentBlock();
  auto* ldr = *reinterpret_cast<uint8_t**>(peb + 0x18);
  auto* head = reinterpret_cast<LIST_ENTRY*>(ldr + 0x10);
  for (LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) {
    auto* entry = reinterpret_cast<uint8_t*>(link);
    if (SameModuleName(*reinterpret_cast<CountedText*>(entry + 0x58), name, length)) {
      return *reinterpret_cast<uint8_t**>(entry + 0x30);
    }
  }
  return nullptr;
}

bool SameText(const char* a, const char* b) {
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// An export of a loaded module by name, following forwarders ("OTHER.Name").
void* FindExport(uint8_t* module, const char* name, int depth) {
  if (module == nullptr || depth > 4) return nullptr;
  const IMAGE_DATA_DIRECTORY& dir = Directory(module, IMAGE_DIRECTORY_ENTRY_EXPORT);
  if (dir.Size == 0) return nullptr;
  auto* exports = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(module + dir.VirtualAddress);
  auto* names = reinterpret_cast<uint32_t*>(module + exports->AddressOfNames);
  auto* ordinals = reinterpret_cast<uint16_t*>(module + exports->AddressOfNameOrdinals);
  auto* functions = reinterpret_cast<uint32_t*>(module + exports->AddressOfFunctions);
  for (uint32_t i = 0; i < exports->NumberOfNames; ++i) {
    if (!SameText(reinterpret_cast<const char*>(module + names[i]), name)) continue;
    const uint32_t rva = functions[ordinals[i]];
    if (rva < dir.VirtualAddress || rva >= dir.VirtualAddress + dir.Size) return module + rva;
    // A forwarder: "MODULE.Function".
    const char* forward = reinterpret_cast<const char*>(module + rva);
    int dot = 0;
    while (forward[dot] != 0 && forward[dot] != '.') ++dot;
    if (forward[dot] != '.') return nullptr;
    return FindExport(LoadedModule(forward, dot), forward + dot + 1, depth + 1);
  }
  return nullptr;
}

struct Bootstrap {
  HMODULE(WINAPI* load_library)(const char*);
  FARPROC(WINAPI* get_proc_address)(HMODULE, const char*);
  BOOL(WINAPI* virtual_protect)(void*, SIZE_T, DWORD, DWORD*);
};

template <typename Fn>
Fn As(void* p) {
  return reinterpret_cast<Fn>(p);
}

bool FindBootstrap(Bootstrap* b) {
  uint8_t* kernel32 = LoadedModule("kernel32", 8);
  b->load_library = As<decltype(b->load_library)>(FindExport(kernel32, "LoadLibraryA", 0));
  b->get_proc_address = As<decltype(b->get_proc_address)>(FindExport(kernel32, "GetProcAddress", 0));
  b->virtual_protect = As<decltype(b->virtual_protect)>(FindExport(kernel32, "VirtualProtect", 0));
  return b->load_library != nullptr && b->get_proc_address != nullptr && b->virtual_protect != nullptr;
}

// True when the loader bound the image: its first import slot no longer
// holds what the import lookup table holds.
bool LoaderBoundImports(uint8_t* image) {
  const IMAGE_DATA_DIRECTORY& dir = Directory(image, IMAGE_DIRECTORY_ENTRY_IMPORT);
  if (dir.Size == 0) return true;
  auto* first = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(image + dir.VirtualAddress);
  if (first->Name == 0 || first->OriginalFirstThunk == 0) return true;
  const auto* lookup = reinterpret_cast<uint64_t*>(image + first->OriginalFirstThunk);
  const auto* slot = reinterpret_cast<uint64_t*>(image + first->FirstThunk);
  return *slot != *lookup;
}

// The protection to put back on pages that were written: a copy-on-write
// page is a private copy now.
DWORD AfterWriting(DWORD protection) {
  if (protection == PAGE_WRITECOPY) return PAGE_READWRITE;
  if (protection == PAGE_EXECUTE_WRITECOPY) return PAGE_EXECUTE_READWRITE;
  return protection;
}

// Makes [at, at + size) writable, calls `write`, and puts the protection of
// the first page back on the range (callers keep ranges within one page, or
// accept the first page's protection for all).
template <typename Write>
bool WriteProtected(const Bootstrap& b, void* at, SIZE_T size, Write write) {
  DWORD old = 0;
  if (!b.virtual_protect(at, size, PAGE_EXECUTE_READWRITE, &old)) return false;
  write();
  b.virtual_protect(at, size, AfterWriting(old), &old);
  return true;
}

bool ApplyRelocations(uint8_t* image, const Bootstrap& b) {
  const int64_t delta = reinterpret_cast<int64_t>(image) - static_cast<int64_t>(Headers(image)->OptionalHeader.ImageBase);
  const IMAGE_DATA_DIRECTORY& dir = Directory(image, IMAGE_DIRECTORY_ENTRY_BASERELOC);
  if (delta == 0 || dir.Size == 0) return true;
  uint8_t* at = image + dir.VirtualAddress;
  uint8_t* end = at + dir.Size;
  while (at + sizeof(IMAGE_BASE_RELOCATION) <= end) {
    auto* block = reinterpret_cast<IMAGE_BASE_RELOCATION*>(at);
    if (block->SizeOfBlock < sizeof(IMAGE_BASE_RELOCATION)) return false;
    uint8_t* page = image + block->VirtualAddress;
    const uint32_t count = (block->SizeOfBlock - sizeof(IMAGE_BASE_RELOCATION)) / 2;
    const auto* entries = reinterpret_cast<const uint16_t*>(block + 1);
    // One block covers one page; an address that runs into the next page
    // (offset above 0xFF8) is patched on its own.
    const bool ok = WriteProtected(b, page, 4096, [&] {
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = entries[i] & 0xFFF;
        if ((entries[i] >> 12) == IMAGE_REL_BASED_DIR64 && offset <= 4096 - 8) {
          *reinterpret_cast<uint64_t*>(page + offset) += delta;
        }
      }
    });
    if (!ok) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* cell = page + (entries[i] & 0xFFF);
      if ((entries[i] >> 12) != IMAGE_REL_BASED_DIR64 || (entries[i] & 0xFFF) <= 4096 - 8) continue;
      if (!WriteProtected(b, cell, 8, [&] { *reinterpret_cast<uint64_t*>(cell) += delta; })) return false;
    }
    at += block->SizeOfBlock;
  }
  return true;
}

bool BindImports(uint8_t* image, const Bootstrap& b) {
  const IMAGE_DATA_DIRECTORY& dir = Directory(image, IMAGE_DIRECTORY_ENTRY_IMPORT);
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(image + dir.VirtualAddress); d->Name != 0; ++d) {
    HMODULE module = b.load_library(reinterpret_cast<const char*>(image + d->Name));
    if (module == nullptr) return false;
    auto* lookup = reinterpret_cast<uint64_t*>(image + (d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk));
    auto* slots = reinterpret_cast<uint64_t*>(image + d->FirstThunk);
    for (uint32_t i = 0; lookup[i] != 0; ++i) {
      const uint64_t entry = lookup[i];
      const char* name = IMAGE_SNAP_BY_ORDINAL64(entry)
                             ? reinterpret_cast<const char*>(static_cast<uintptr_t>(IMAGE_ORDINAL64(entry)))
                             : reinterpret_cast<const char*>(image + (entry & 0x7FFFFFFF) + 2);  // past the hint
      FARPROC address = b.get_proc_address(module, name);
      if (address == nullptr) return false;
      // The import table lies in a writable section; protect anyway, slot by
      // slot, so that no neighbouring page changes its protection.
      if (!WriteProtected(b, &slots[i], sizeof slots[i], [&] { slots[i] = reinterpret_cast<uint64_t>(address); })) {
        return false;
      }
    }
  }
  return true;
}

bool Bind() {
  uint8_t* image = Image();
  if (LoaderBoundImports(image)) return true;
  Bootstrap b{};
  return FindBootstrap(&b) && ApplyRelocations(image, b) && BindImports(image, b);
}

}  // namespace

bool EnsureProgramBound() {
  int32_t state = g_binding.load(std::memory_order_acquire);
  if (state == kBound) return true;
  if (state == kUnbound && g_binding.compare_exchange_strong(state, kBinding, std::memory_order_acq_rel)) {
    state = Bind() ? kBound : kFailed;
    g_binding.store(state, std::memory_order_release);
    return state == kBound;
  }
  // Another thread binds: nothing that needs binding may be called meanwhile.
  while ((state = g_binding.load(std::memory_order_acquire)) == kBinding) asm volatile("pause");
  return state == kBound;
}

}  // namespace kx
