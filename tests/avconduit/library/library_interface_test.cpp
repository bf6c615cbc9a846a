// What a host sees of our two shared libraries: the dynamic symbol table
// holds only the marked interface, and a plain C host can load and unload
// each of them completely (thread joined, both libraries unmapped).
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/media_records_catalog.h"
#include "support/sanitizer_build.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace {

struct DynamicSymbol {
    std::string mangled;
    std::string demangled;
    std::vector<std::string> scope;  // see scopeOf
};

std::string demangle(const std::string& mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : mangled;
}

// The first two components of the scope a symbol belongs to, read from its
// mangled name: {"RV", "Bundle"} for RV::Bundle::toString() and for RV::Bundle's
// vtable, {"std", ...} for std:: code, {name} for a C name. Read from the
// mangled form because a demangled function template begins with its return
// type ("RV::Bundle* std::__do_uninit_copy<...>" is std:: code).
std::vector<std::string> scopeOf(const std::string& m) {
    if (m.rfind("_Z", 0) != 0) return {m};
    size_t i = 2;
    const std::string special = m.substr(2, 2);
    if (special == "TI" || special == "TS" || special == "TV" || special == "TT" || special == "GV") {
        i += 2;
    } else if (special == "Th") {  // non-virtual thunk: Th <offset> _
        i = m.find('_', i) + 1;
    } else if (special == "Tv") {  // virtual thunk: Tv <offset> _ <offset> _
        i = m.find('_', m.find('_', i) + 1) + 1;
    }
    if (i < m.size() && m[i] == 'N') {
        ++i;
        while (i < m.size() && (m[i] == 'K' || m[i] == 'V' || m[i] == 'r')) ++i;
    }
    std::vector<std::string> parts;
    while (parts.size() < 2 && i < m.size()) {
        if (m.compare(i, 2, "St") == 0) {
            parts.push_back("std");
            i += 2;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(m[i]))) break;
        size_t length = 0;
        while (i < m.size() && std::isdigit(static_cast<unsigned char>(m[i])))
            length = length * 10 + static_cast<size_t>(m[i++] - '0');
        parts.push_back(m.substr(i, length));
        i += length;
    }
    return parts;
}

// The defined, non-local entries of an ELF64 library's .dynsym: what the
// dynamic loader can bind other objects to. Read from the file itself so the
// test needs no binutils.
std::vector<DynamicSymbol> definedDynamicSymbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<DynamicSymbol> out;
    if (image.size() < sizeof(Elf64_Ehdr)) {
        ADD_FAILURE() << "cannot read " << path;
        return out;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof(header));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shoff + uint64_t(header.e_shnum) * sizeof(Elf64_Shdr) > image.size()) {
        ADD_FAILURE() << path << " is not a whole ELF64 file";
        return out;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type != SHT_DYNSYM || section.sh_link >= sections.size()) continue;
        const Elf64_Shdr& strings = sections[section.sh_link];
        const size_t count = section.sh_size / sizeof(Elf64_Sym);
        for (size_t i = 1; i < count; ++i) {
            Elf64_Sym sym;
            std::memcpy(&sym, image.data() + section.sh_offset + i * sizeof(Elf64_Sym), sizeof(sym));
            if (sym.st_shndx == SHN_UNDEF || ELF64_ST_BIND(sym.st_info) == STB_LOCAL) continue;
            if (ELF64_ST_VISIBILITY(sym.st_other) == STV_HIDDEN) continue;
            const std::string mangled(image.data() + strings.sh_offset + sym.st_name);
            out.push_back({mangled, demangle(mangled), scopeOf(mangled)});
        }
    }
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    for (const auto& item : list) {
        if (item == name) return true;
    }
    return false;
}

std::string scopeText(const std::vector<std::string>& scope) {
    std::string text;
    for (const auto& part : scope) text += (text.empty() ? "" : "::") + part;
    return text;
}

// Scopes whose presence would mean the C++ runtime or internals leaked out.
bool neverExported(const std::vector<std::string>& scope) {
    static const std::vector<std::string> kOutside = {"std", "__gnu_cxx", "__cxxabiv1", "Json",
                                                      "rvtransfer"};
    if (scope.empty()) return true;
    if (contains(kOutside, scope[0])) return true;
    return scope.size() > 1 && (scope[0] == "RV" || scope[0] == "RVMediaLibrary") &&
           scope[1] == "detail";
}

// The RV classes and structs of the base library's interface.
const std::vector<std::string> kKeelbaseInterface = {
    "Runnable",     "CFuncWrapper",        "Functor0",     "Functor1",       "Mutex",
    "ScopedLock",   "Semaphore",           "PtrDisposer",  "DefaultPtrDisposer", "SharedPtr",
    "Thread",       "Logger",              "Log",          "ScheduledTaskCenter", "TaskLoop",
    "Bundle",       "RingQueue",           "ReportUploader", "EventSlot",    "EventSlotSimple",
    "EventSlotEventSimple", "EventSlotAssert", "ReportCenter", "ReportCenterParam", "DateTime",
    "StringUtil",   "SystemUtil",          "LocalIPInfo",  "FileInfo",     "AudioDeviceLock",
};

bool keelbaseInterface(const std::vector<std::string>& scope) {
    return scope.size() == 2 && scope[0] == "RV" && contains(kKeelbaseInterface, scope[1]);
}

// The media library exports its C interface and the RVMediaLibrary classes it
// marks; its records, the mediaSox code and the decode helpers stay inside
// (the client holds its own copy of the record code).
bool avconduitInterface(const std::vector<std::string>& scope) {
    if (scope.size() == 1) {
        return scope[0].rfind("media_engine_", 0) == 0 || scope[0] == "request_local_I_Frame" ||
               scope[0].rfind("rtmp_engine_", 0) == 0 ||
               scope[0] == "CaptureARGBToI420" || scope[0] == "TestWebRtcPCCapture" ||
               scope[0] == "TestCameraCaptureEngine";
    }
    if (scope.size() != 2 || scope[0] != "RVMediaLibrary") return false;
    for (const auto& kind : vltest::mediaRecordKinds()) {
        if (kind.name == scope[1]) return false;
    }
    return scope[1] != "unmarshalPayload" && scope[1] != "logUnmarshalError";
}

struct LibraryCase {
    const char* file;
    bool (*allowed)(const std::vector<std::string>& scope);
    std::vector<std::string> mustHave;  // demangled names, a sample of the interface
};

std::string libraryPath(const char* file) { return vltest::binDir() + "/" + file; }

class DynamicSymbolTableTest : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(DynamicSymbolTableTest, HoldsOnlyTheMarkedInterface) {
    const LibraryCase& c = GetParam();
    const auto symbols = definedDynamicSymbols(libraryPath(c.file));
    std::set<std::string> names;
    for (const auto& sym : symbols) {
        names.insert(sym.demangled);
        EXPECT_FALSE(neverExported(sym.scope)) << sym.mangled << " = " << sym.demangled;
        EXPECT_TRUE(c.allowed(sym.scope))
            << sym.mangled << " = " << sym.demangled << " in " << scopeText(sym.scope);
    }
    for (const auto& wanted : c.mustHave) EXPECT_EQ(names.count(wanted), 1u) << wanted;
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, DynamicSymbolTableTest,
    ::testing::Values(
        LibraryCase{"libkeelbase.so", keelbaseInterface,
                    {"RV::ScheduledTaskCenter::getInstance()",
                     "RV::ScheduledTaskCenter::addTimer(RV::Runnable*, unsigned int, bool)",
                     "RV::Log::log(char const*, int, char const*, ...)",
                     "RV::DateTime::currentTimeMillis()", "RV::SystemUtil::getCPUTime()",
                     "RV::ReportCenter::instance()", "vtable for RV::TaskLoop",
                     "typeinfo for RV::EventSlot"}},
        LibraryCase{"libavconduit.so", avconduitInterface,
                    {"media_engine_camera_list", "media_engine_get_media_base_time",
                     "media_engine_set_decode_config", "media_engine_set_debug_env",
                     "media_engine_start_screen_capture", "media_engine_stop_screen_capture"}}),
    [](const ::testing::TestParamInfo<LibraryCase>& info) {
        return std::string(info.param.file).find("keelbase") != std::string::npos ? "keelbase"
                                                                                   : "avconduit";
    });

TEST(DynamicSymbolTableTest, ScopeIsReadFromTheMangledName) {
    struct Case {
        const char* mangled;
        std::vector<std::string> scope;
    };
    const std::vector<Case> cases = {
        {"_ZN2RV6Bundle8toStringB5cxx11Ev", {"RV", "Bundle"}},
        {"_ZNK2RV6Bundle4sizeEv", {"RV", "Bundle"}},
        {"_ZTVN2RV8TaskLoopE", {"RV", "TaskLoop"}},
        {"_ZThn8_N2RV9EventSlot5inputERKNS_6BundleE", {"RV", "EventSlot"}},
        {"_ZTv0_n24_N2RV9EventSlotD1Ev", {"RV", "EventSlot"}},
        // "RV::Bundle* std::__do_uninit_copy<...>" is std:: code.
        {"_ZSt16__do_uninit_copyIPKN2RV6BundleEPS1_ET0_T_S6_S5_", {"std", "__do_uninit_copy"}},
        {"_ZNSt6vectorIN2RV6BundleESaIS1_EED2Ev", {"std", "vector"}},
        {"_ZN4Json5ValueD1Ev", {"Json", "Value"}},
        {"media_engine_create", {"media_engine_create"}},
    };
    for (const Case& c : cases) EXPECT_EQ(scopeOf(c.mangled), c.scope) << c.mangled;
}

// The C names libavconduit.so defines for the engine family are exactly the
// functions the public header declares: none missing, none extra.
TEST(DynamicSymbolTableTest, EngineFamilyEqualsThePublicHeader) {
    std::ifstream in(std::string(AVCONDUIT_SOURCE_DIR) + "/include/media_engine.h");
    const std::string header((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(header.empty());
    std::set<std::string> declared;
    const std::regex declaration(R"(AVCONDUIT_API[^;(]*?\b(\w+)\s*\()");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration); it != std::sregex_iterator();
         ++it) {
        const std::string name = (*it)[1].str();
        if (name.rfind("media_engine_", 0) == 0 || name == "request_local_I_Frame") declared.insert(name);
    }
    std::set<std::string> defined;
    for (const auto& sym : definedDynamicSymbols(libraryPath("libavconduit.so"))) {
        if (sym.mangled.rfind("media_engine_", 0) == 0 || sym.mangled == "request_local_I_Frame") {
            defined.insert(sym.mangled);
        }
    }
    EXPECT_GE(declared.size(), 40u);
    EXPECT_EQ(defined, declared);
}

struct HostCase {
    const char* name;
    const char* load;
    std::vector<const char*> comeAndGo;
};

class CHostTest : public ::testing::TestWithParam<HostCase> {};

// The host loads the library, sees "stc_thread" start and both libraries
// mapped; after dlclose the thread is joined and nothing stays mapped. Under
// ThreadSanitizer the host keeps one thread more: the runtime's own, which it
// starts along with the first thread the program starts.
TEST_P(CHostTest, DlcloseJoinsTheTimerThreadAndUnmapsEverything) {
    const HostCase& c = GetParam();
    vltest::ProcessOptions options;
    options.args = {libraryPath(c.load)};
    for (const char* file : c.comeAndGo) options.args.push_back(libraryPath(file));
    const auto result = vltest::runProcess(vltest::binDir() + "/media_library_c_host", options);
    ASSERT_FALSE(result.timedOut) << result.err;
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::string all = std::to_string(c.comeAndGo.size());
    EXPECT_NE(result.out.find("before: stc_thread=0 threads=1 mapped=0\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("loaded: stc_thread=1 mapped=" + all + "\n"), std::string::npos)
        << result.out;
    const std::string threadsLeft = std::to_string(1 + vltest::kSanitizerThreads);
    EXPECT_NE(result.out.find("unloaded: stc_thread=0 threads=" + threadsLeft + " mapped=0\n"), std::string::npos)
        << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, CHostTest,
    ::testing::Values(HostCase{"avconduit", "libavconduit.so", {"libavconduit.so", "libkeelbase.so"}},
                      HostCase{"keelbase", "libkeelbase.so", {"libkeelbase.so"}}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

}  // namespace
