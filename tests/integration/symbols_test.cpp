// The adaptor's dynamic symbol table is its contract with the host: exactly the eleven plain exports
// and the four KsCommandData members, nothing else of ours.
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The library is checked as bytes on disk, without loading it: its section headers lead to the
// dynamic symbol table, whose defined names are demangled and compared with a fixed list in both
// directions. Reads of ELF structures go through readAt(), which refuses those that would pass the
// end of the file. A file that cannot be opened gives an empty vector here, so the failure shows
// up at the ELF header read.
std::vector<char> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename T>
bool readAt(const std::vector<char>& file, uint64_t offset, T* out) {
    // The offset is compared first so that the subtraction cannot wrap, and no sum is formed that
    // a huge offset could overflow. In a 100-byte file, a 64-byte section header at offset 60 is
    // refused, since only 40 bytes remain.
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    // Copied rather than cast, because an offset taken from the file need not be aligned for T.
    std::memcpy(out, file.data() + offset, sizeof(T));
    return true;
}

// Names that are not C++ manglings, such as "Init", fail to demangle and come back unchanged. The
// text is allocated with malloc by the ABI call, so it is copied and then freed.
std::string demangle(const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) return name;
    std::string out(text);
    std::free(text);
    return out;
}

// Names of the symbols the library defines in .dynsym, demangled. Fails the test on a malformed file.
std::set<std::string> definedDynamicSymbols(const char* path) {
    std::set<std::string> names;
    std::vector<char> file = readFile(path);
    Elf64_Ehdr eh;
    EXPECT_TRUE(readAt(file, 0, &eh));
    EXPECT_EQ(0, std::memcmp(eh.e_ident, ELFMAG, SELFMAG));
    EXPECT_EQ(ELFCLASS64, eh.e_ident[EI_CLASS]);
    // ASSERT_ macros need a void function, so the checks above use EXPECT_ and this stops before
    // the header's counts and offsets are used.
    if (::testing::Test::HasFailure()) return names;

    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    for (size_t i = 0; i < sections.size(); ++i) {
        // The stride is the entry size the file states: with 64, header 2 is read at e_shoff +
        // 128.
        if (!readAt(file, eh.e_shoff + i * eh.e_shentsize, &sections[i])) {
            ADD_FAILURE() << "section header " << i << " outside the file";
            return names;
        }
    }
    int dynsyms = 0;
    for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_type != SHT_DYNSYM) continue;
        ++dynsyms;
        // For a symbol table, sh_link is the index of its string table, so it is checked before
        // indexing. The entry size must match because the loop below steps by sizeof(Elf64_Sym):
        // at 24 bytes each, a 72-byte table gives entries at 0, 24 and 48.
        if (sh.sh_link >= sections.size() || sh.sh_entsize != sizeof(Elf64_Sym)) {
            ADD_FAILURE() << "malformed .dynsym";
            return names;
        }
        const Elf64_Shdr& strtab = sections[sh.sh_link];
        for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            if (!readAt(file, sh.sh_offset + off, &sym)) {
                ADD_FAILURE() << "symbol outside the file";
                return names;
            }
            if (sym.st_shndx == SHN_UNDEF) continue;  // what we use from others
            // Checked before the subtraction below, which would otherwise wrap; strnlen then stops
            // at the table's end even if a name has no terminator.
            if (sym.st_name >= strtab.sh_size) {
                ADD_FAILURE() << "symbol name outside its table";
                return names;
            }
            const char* begin = file.data() + strtab.sh_offset + sym.st_name;
            std::string name(begin, strnlen(begin, strtab.sh_size - sym.st_name));
            if (name.empty()) continue;  // the null symbol
            // The set folds symbols that demangle alike, such as the complete-object and
            // base-object variants of one constructor, so the expected list names each constructor
            // once.
            names.insert(demangle(name));
        }
    }
    EXPECT_EQ(1, dynsyms);
    return names;
}

// A plain export that picked up C++ decoration would show here as "Init()" and count as both missing
// and extra.
TEST(Symbols, ExactlyTheExportsAndKsCommandDataMembers) {
    const std::set<std::string> expected = {
        "Init",
        "Release",
        "Connect",
        "CancelConnection",
        "ReleaseConnection",
        "GetAdaptorName",
        "GetConnectionTypeName",
        "EnumCameraObjects",
        "ReleaseEnum",
        "GetCameraObjectInfofromDetector",
        "GetFingerprint",
        "vantor_kestrel::KsCommandData::KsCommandData()",
        "vantor_kestrel::KsCommandData::KsCommandData(vantor_kestrel::KsCommandData const&)",
        "vantor_kestrel::KsCommandData::~KsCommandData()",
        "vantor_kestrel::KsCommandData::operator=(vantor_kestrel::KsCommandData const&)",
    };
    std::set<std::string> actual = definedDynamicSymbols(TS_ADAPTOR_PATH);
    // A partly read table would make sound exports look missing, so the comparison is skipped
    // after a parsing failure.
    ASSERT_FALSE(HasFailure());

    std::vector<std::string> missing, extra;
    for (const auto& name : expected)
        if (!actual.count(name)) missing.push_back(name);
    for (const auto& name : actual)
        if (!expected.count(name)) extra.push_back(name);
    EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << "exported but not ours to export: " << ::testing::PrintToString(extra);
}

}  // namespace
