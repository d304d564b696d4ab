#include "library_check.h"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>

// The library is looked up among the loaded objects with dl_iterate_phdr and
// its dynamic symbol table is read in memory, the way the dynamic linker
// reads it. dlopen and dlsym would do, but linked against a current glibc
// they need GLIBC_2.34, newer than the oldest glibc the addon supports.

namespace library_check {
namespace {

constexpr const char* kFunctions[] = {"dv_ipc_ns_open_path", "dv_ipc_ns_read_var",
                                      "dv_ipc_ns_write_var", "dv_ipc_ns_close"};

struct Symbols {
  ElfW(Addr) base = 0;
  const ElfW(Phdr) * phdr = nullptr;
  ElfW(Half) phnum = 0;
  const ElfW(Sym) * symtab = nullptr;
  const char* strtab = nullptr;
  size_t strsz = 0;
  const uint32_t* gnu_hash = nullptr;
  const uint32_t* sysv_hash = nullptr;
};

struct Search {
  const char* path = nullptr;
  Symbols symbols;
};

// glibc adds the load address to these pointers of the dynamic section in
// place on most machines, and leaves them as offsets on others (and in the
// vDSO): an offset is below the load address of a shared object.
template <typename T>
const T* pointer(ElfW(Addr) base, ElfW(Addr) value) {
  return reinterpret_cast<const T*>(value < base ? base + value : value);
}

// The addon's need is met by a library of that SONAME, or by one the linker
// found under that name, whatever its SONAME (a symlink to the versioned
// file vendors install, libDUVA_IPC_NS_API.so.1, is one).
bool namedLibrary(const char* soname, const char* path) {
  if (soname && std::strcmp(soname, kLibrary) == 0) return true;
  const char* slash = path ? std::strrchr(path, '/') : nullptr;
  return path && std::strcmp(slash ? slash + 1 : path, kLibrary) == 0;
}

// The dynamic symbol table of a loaded object, and its SONAME (nullptr when it
// has none); false when it has no table to read.
bool readSymbols(const dl_phdr_info* info, Symbols& symbols, const char*& soname_text) {
  const ElfW(Dyn)* dynamic = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  }
  if (!dynamic) return false;
  ElfW(Addr) base = info->dlpi_addr;
  symbols.base = base;
  symbols.phdr = info->dlpi_phdr;
  symbols.phnum = info->dlpi_phnum;
  bool has_soname = false;
  size_t soname = 0;
  for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; entry++) {
    switch (entry->d_tag) {
      case DT_SYMTAB:
        symbols.symtab = pointer<ElfW(Sym)>(base, entry->d_un.d_ptr);
        break;
      case DT_STRTAB:
        symbols.strtab = pointer<char>(base, entry->d_un.d_ptr);
        break;
      case DT_STRSZ:
        symbols.strsz = entry->d_un.d_val;
        break;
      case DT_GNU_HASH:
        symbols.gnu_hash = pointer<uint32_t>(base, entry->d_un.d_ptr);
        break;
      case DT_HASH:
        symbols.sysv_hash = pointer<uint32_t>(base, entry->d_un.d_ptr);
        break;
      case DT_SONAME:
        has_soname = true;
        soname = entry->d_un.d_val;
        break;
      default:
        break;
    }
  }
  if (!symbols.symtab || !symbols.strtab) return false;
  if (has_soname && soname >= symbols.strsz) return false;
  soname_text = has_soname ? symbols.strtab + soname : nullptr;
  return true;
}

int visit(dl_phdr_info* info, size_t, void* data) {
  Symbols symbols;
  const char* soname = nullptr;
  if (!readSymbols(info, symbols, soname)) return 0;
  if (!namedLibrary(soname, info->dlpi_name)) return 0;
  // The first one loaded is the one the addon's references bind to.
  auto& search = *static_cast<Search*>(data);
  search.path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : kLibrary;
  search.symbols = symbols;
  return 1;
}

bool defines(const Symbols& symbols, const ElfW(Sym) & symbol, const char* name) {
  unsigned binding = symbol.st_info >> 4;
  if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= symbols.strsz) return false;
  if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) return false;
  return std::strcmp(symbols.strtab + symbol.st_name, name) == 0;
}

uint32_t gnuHashOf(const char* name) {
  uint32_t hash = 5381;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; c++)
    hash = hash * 33 + *c;
  return hash;
}

uint32_t sysvHashOf(const char* name) {
  uint32_t hash = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; c++) {
    hash = (hash << 4) + *c;
    uint32_t high = hash & 0xf0000000;
    if (high) hash ^= high >> 24;
    hash &= ~high;
  }
  return hash;
}

const ElfW(Sym) * lookUpGnu(const Symbols& symbols, const char* name) {
  const uint32_t* table = symbols.gnu_hash;
  uint32_t buckets = table[0];
  uint32_t first = table[1];  // index of the first symbol the table covers
  uint32_t bloom_words = table[2];
  if (buckets == 0) return nullptr;
  auto* bucket = reinterpret_cast<const uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(table + 4) +
                                                   bloom_words);
  const uint32_t* chain = bucket + buckets;
  uint32_t hash = gnuHashOf(name);
  for (uint32_t i = bucket[hash % buckets]; i >= first; i++) {
    uint32_t entry = chain[i - first];
    if ((entry | 1) == (hash | 1) && defines(symbols, symbols.symtab[i], name))
      return &symbols.symtab[i];
    if (entry & 1) break;  // the end of this bucket's chain
  }
  return nullptr;
}

const ElfW(Sym) * lookUpSysv(const Symbols& symbols, const char* name) {
  const uint32_t* table = symbols.sysv_hash;
  uint32_t buckets = table[0];
  uint32_t count = table[1];
  if (buckets == 0) return nullptr;
  const uint32_t* chain = table + 2 + buckets;
  uint32_t i = table[2 + sysvHashOf(name) % buckets];
  for (uint32_t steps = 0; i != STN_UNDEF && i < count && steps < count; steps++, i = chain[i]) {
    if (defines(symbols, symbols.symtab[i], name)) return &symbols.symtab[i];
  }
  return nullptr;
}

// Without a table, the dynamic linker finds nothing either.
const ElfW(Sym) * lookUp(const Symbols& symbols, const char* name) {
  if (symbols.gnu_hash) return lookUpGnu(symbols, name);
  return symbols.sysv_hash ? lookUpSysv(symbols, name) : nullptr;
}

// Whether the object maps [address, address + size) as code.
bool inExecutableSegment(const Symbols& symbols, ElfW(Addr) address) {
  for (ElfW(Half) i = 0; i < symbols.phnum; i++) {
    const ElfW(Phdr)& segment = symbols.phdr[i];
    if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
    ElfW(Addr) start = symbols.base + segment.p_vaddr;
    if (address >= start && address - start < segment.p_memsz) return true;
  }
  return false;
}

// What a defined symbol is when it is not a function the addon may call
// (after "is"), or nullptr for one it may. Calling a data object, address 0
// of an absolute symbol or a thread's storage would end the process.
const char* notAFunction(const Symbols& symbols, const ElfW(Sym) & symbol) {
  unsigned type = symbol.st_info & 0xf;
  if (symbol.st_shndx == SHN_ABS) return "an absolute symbol";
  if (type == STT_TLS) return "a thread-local variable";
  if (type == STT_OBJECT || type == STT_COMMON) return "a data object";
  if (type != STT_FUNC && type != STT_GNU_IFUNC) return "a symbol of no function type";
  if (!inExecutableSegment(symbols, symbols.base + symbol.st_value))
    return "outside the executable code";
  return nullptr;
}

struct Definition {
  const char* name;
  void* address = nullptr;
};

// Objects are visited in load order, the executable first: the order in
// which the dynamic linker searches the global scope.
int findDefinition(dl_phdr_info* info, size_t, void* data) {
  auto& wanted = *static_cast<Definition*>(data);
  Symbols symbols;
  const char* soname = nullptr;
  if (!readSymbols(info, symbols, soname)) return 0;
  const ElfW(Sym)* symbol = lookUp(symbols, wanted.name);
  // Only plain functions: an indirect one would have to be called to be found.
  if (!symbol || (symbol->st_info & 0xf) != STT_FUNC || notAFunction(symbols, *symbol)) return 0;
  wanted.address = reinterpret_cast<void*>(symbols.base + symbol->st_value);
  return 1;
}

}  // namespace

void* definitionOf(const char* name) {
  Definition wanted{name};
  dl_iterate_phdr(findDefinition, &wanted);
  return wanted.address;
}

std::string missingFunction() {
  Search search;
  dl_iterate_phdr(visit, &search);
  if (!search.path) return {};
  for (const char* name : kFunctions) {
    const ElfW(Sym)* symbol = lookUp(search.symbols, name);
    if (!symbol) return std::string(search.path) + ": undefined symbol: " + name;
    if (const char* what = notAFunction(search.symbols, *symbol))
      return std::string(search.path) + ": " + name + " is " + what + ", not a function";
  }
  return {};
}

}  // namespace library_check
