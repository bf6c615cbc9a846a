// The uninstaller copied into a temporary installation folder, run with a
// temporary HOME and XDG folders: what it removes, what it must leave, and
// where it refuses to start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/key_store.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace {

const char* const kShortcut = "Velaro云电脑.desktop";
const char* const kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velaro云电脑";
const char* const kAppPathsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\vlgame.exe";
// A sibling of kUninstallKey that must survive, which shows that removal stops at the product's
// own key.
const char* const kOtherKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other";

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target is
// gone.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Sorted because directory_iterator gives no fixed order and the tests compare whole lists. A
// folder that cannot be opened gives an empty list, the same as an empty folder.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Builds a complete installation under m_root, with shortcuts, keys and neighbours that must
// survive. A test adds the uninstaller with installProgram, runs it with options(), which points
// HOME and the XDG variables at the same tree, and then inspects what is left.
class UninstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Parents come before their children, since mkdir makes one level only.
        for (const char* dir : {"inst", "home", "home/桌面", "config", "etcxdg", "data", "data/applications", "share",
                                "share/applications", "outside"}) {
            ASSERT_EQ(::mkdir(m_root.file(dir).c_str(), 0755), 0) << dir;
        }
        // $HOME stands literally in the file; with the HOME that options() sets, it leads to
        // home/桌面 under m_root.
        vltest::writeFile(m_root.file("config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
        for (const char* folder : {"home/桌面", "data/applications", "share/applications"}) {
            vltest::writeFile(m_root.file(folder) + "/" + kShortcut, "[Desktop Entry]\n");
            vltest::writeFile(m_root.file(folder) + "/other.desktop", "[Desktop Entry]\n");
        }
        vltest::writeFile(m_root.file("outside/precious"), "keep me");

        // The installation: the client, libraries, folders, a link out.
        vltest::writeFile(inst("vlgame"), "client");
        vltest::writeFile(inst("libvl.so"), "so");
        vltest::writeFile(inst("250/vlgame"), "newer");
        vltest::writeFile(inst("250/lib/deep/x.so"), "so");
        // One link lies at the top and one inside a subfolder, so following either during removal
        // would reach outside/precious.
        ASSERT_EQ(::symlink(m_root.file("outside").c_str(), inst("outlink").c_str()), 0);
        ASSERT_EQ(::symlink(m_root.file("outside").c_str(), inst("250/innerlink").c_str()), 0);

        // Keys in both stores.
        vltest::ScopedEnv config("XDG_CONFIG_HOME", m_root.file("config"));
        // The machine store uses the first folder of XDG_CONFIG_DIRS, so etcxdg has to lead to
        // keep these keys inside m_root. Both variables return to their old values when SetUp
        // ends; the child gets the same ones from options().
        vltest::ScopedEnv dirs("XDG_CONFIG_DIRS", m_root.file("etcxdg") + ":/etc/xdg");
        for (auto root : {vlplatform::KeyRoot::CurrentUser, vlplatform::KeyRoot::LocalMachine}) {
            ASSERT_TRUE(vlplatform::setKeyValue(root, kUninstallKey, "DisplayName", "Velaro云电脑"));
            // A subkey, so that removing the key has to cover a nested folder as well.
            ASSERT_TRUE(vlplatform::setKeyValue(root, std::string(kUninstallKey) + "\\Sub", "x", "y"));
            ASSERT_TRUE(vlplatform::setKeyValue(root, kAppPathsKey, "Path", inst("")));
            ASSERT_TRUE(vlplatform::setKeyValue(root, kOtherKey, "DisplayName", "other"));
        }
    }

    std::string inst(const std::string& name) const { return m_root.file("inst/" + name); }

    // A copy, because the program deletes its own file and the built one must remain for the other
    // tests.
    void installProgram(const std::string& name) {
        std::filesystem::copy_file(vltest::binDir() + "/uninstall", inst(name));
        ::chmod(inst(name).c_str(), 0755);
    }

    vltest::ProcessOptions options() const {
        vltest::ProcessOptions o;
        o.env["HOME"] = m_root.file("home");
        o.env["XDG_CONFIG_HOME"] = m_root.file("config");
        o.env["XDG_CONFIG_DIRS"] = m_root.file("etcxdg") + ":/etc/xdg";
        o.env["XDG_DATA_HOME"] = m_root.file("data");
        o.env["XDG_DATA_DIRS"] = m_root.file("share") + ":/usr/share";
        return o;
    }

    // Spells out the store's layout by hand, because vlplatform::keyFolder depends on this
    // process's environment, not the child's. For the user store, kAppPathsKey becomes
    // config/vlgame/registry/SOFTWARE/Microsoft/Windows/CurrentVersion/App Paths/vlgame.exe under
    // m_root.
    std::string keyFolder(bool machine, const char* key) const {
        const std::string root = machine ? m_root.file("etcxdg") : m_root.file("config");
        std::string path = root + "/vlgame/registry/" + key;
        std::replace(path.begin(), path.end(), '\\', '/');
        return path;
    }

    void expectKeysAndShortcutsGone() {
        for (const char* folder : {"home/桌面", "data/applications", "share/applications"}) {
            EXPECT_FALSE(exists(m_root.file(folder) + "/" + kShortcut)) << folder;
            EXPECT_TRUE(exists(m_root.file(folder) + "/other.desktop")) << folder;
        }
        for (bool machine : {false, true}) {
            EXPECT_FALSE(exists(keyFolder(machine, kUninstallKey)));
            EXPECT_FALSE(exists(keyFolder(machine, kAppPathsKey)));
            // The value is looked up as a file named DisplayName, so an emptied key folder would
            // fail too.
            EXPECT_TRUE(exists(keyFolder(machine, kOtherKey) + "/DisplayName")) << "a neighbouring key went too";
        }
    }

    vltest::TempDir m_root{"vluninst"};
};

TEST_F(UninstallTest, RemovesShortcutsKeysAndEveryFileThenItself) {
    installProgram("uninstall");
    vltest::ProcessResult r = vltest::runProcess(inst("uninstall"), options());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expectKeysAndShortcutsGone();
    // Checked separately, because entries() would also be empty if the folder itself had gone.
    EXPECT_TRUE(exists(inst("")));
    EXPECT_EQ(entries(inst("")), std::vector<std::string>{});
    // The links went as links: what they pointed at is intact.
    EXPECT_EQ(vltest::readFile(m_root.file("outside/precious")), "keep me");
}

TEST_F(UninstallTest, AnEntryThatCannotGoStaysAndTheRestGoes) {
    installProgram("uninstall");
    vltest::writeFile(inst("stuck.dat"), "in use");
    vltest::writeFile(inst("250/lib/stuck.so"), "in use");
    vltest::ProcessOptions o = options();
    // Set in the child's environment only, so the test program's own file calls are unaffected.
    o.env["LD_PRELOAD"] = vltest::binDir() + "/libunlink_fail_shim.so";
    vltest::ProcessResult r = vltest::runProcess(inst("uninstall"), o);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    // 250 stays only because lib/stuck.so is still below it; its client, library and link are
    // gone. The exit code is 0 all the same.
    EXPECT_EQ(entries(inst("")), (std::vector<std::string>{"250", "stuck.dat"}));
    EXPECT_EQ(entries(inst("250")), std::vector<std::string>{"lib"});
    EXPECT_EQ(entries(inst("250/lib")), std::vector<std::string>{"stuck.so"});
    expectKeysAndShortcutsGone();
}

TEST_F(UninstallTest, DifferentlyCasedOwnNameAndOddNames) {
    installProgram("Uninstall");
    // On a case-sensitive file system this is a second file beside the running Uninstall, and both
    // have to go.
    vltest::writeFile(inst("uninstall"), "an older program of another name");
    // These names are not valid UTF-8, so removal must work on raw bytes. Each hex escape ends at
    // '-', '/' or 'x'; a hex digit right after one would be read as part of it.
    vltest::writeFile(inst("\xff\xfe-latin1.bin"), "bytes");
    vltest::writeFile(inst("caf\xe9/\x80x"), "bytes");
    vltest::ProcessResult r = vltest::runProcess(inst("Uninstall"), options());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(entries(inst("")), std::vector<std::string>{});
}

TEST_F(UninstallTest, UnknownDesktopFolderSkipsOnlyThatShortcut) {
    installProgram("uninstall");
    // Replaces the file from SetUp with a relative path, which names no usable desktop folder. The
    // shortcut there stays, while the run still succeeds and clears the rest.
    vltest::writeFile(m_root.file("config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"relative/desk\"\n");
    vltest::ProcessResult r = vltest::runProcess(inst("uninstall"), options());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(exists(m_root.file("home/桌面") + "/" + kShortcut));
    EXPECT_FALSE(exists(m_root.file("data/applications") + "/" + kShortcut));
    EXPECT_EQ(entries(inst("")), std::vector<std::string>{});
}

TEST_F(UninstallTest, RefusesTheHomeFolder) {
    // With the client present, the refusal cannot come from the missing-client rule that
    // RefusesAFolderWithoutTheClient covers.
    vltest::writeFile(m_root.file("home/vlgame"), "client");
    vltest::writeFile(m_root.file("home/notes.txt"), "mine");
    std::filesystem::copy_file(vltest::binDir() + "/uninstall", m_root.file("home/uninstall"));
    ::chmod(m_root.file("home/uninstall").c_str(), 0755);
    vltest::ProcessResult r = vltest::runProcess(m_root.file("home/uninstall"), options());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("refusing"), std::string::npos) << r.err;
    // One newline means the refusal is a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_TRUE(exists(m_root.file("home/notes.txt")));
    // Shortcut and key still being there shows that the refusal comes before any removal.
    EXPECT_TRUE(exists(m_root.file("home/桌面") + "/" + kShortcut));
    EXPECT_TRUE(exists(keyFolder(false, kUninstallKey)));
}

// Only the top-level client is removed; 250/vlgame is still there, so a client in a subfolder does
// not count.
TEST_F(UninstallTest, RefusesAFolderWithoutTheClient) {
    installProgram("uninstall");
    ::unlink(inst("vlgame").c_str());
    vltest::ProcessResult r = vltest::runProcess(inst("uninstall"), options());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("refusing"), std::string::npos) << r.err;
    EXPECT_TRUE(exists(inst("libvl.so")));
    EXPECT_TRUE(exists(inst("uninstall")));
    EXPECT_TRUE(exists(keyFolder(true, kAppPathsKey)));
}

// Calls the key store directly in this process, so the variables are set here and no fixture is
// needed.
TEST(KeyStore, RootsAndRefusedKeyPaths) {
    vltest::ScopedEnv config("XDG_CONFIG_HOME", std::string("/cfg"));
    vltest::ScopedEnv dirs("XDG_CONFIG_DIRS", std::string("/etc/a:/etc/b"));
    EXPECT_EQ(vlplatform::keyFolder(vlplatform::KeyRoot::CurrentUser, "A\\B"), "/cfg/vlgame/registry/A/B");
    EXPECT_EQ(vlplatform::keyFolder(vlplatform::KeyRoot::LocalMachine, "A"), "/etc/a/vlgame/registry/A");
    // Refused are an empty path, the parts "." and "..", an empty part between two backslashes,
    // and a forward slash. Each gives an empty string instead of a folder.
    for (const char* bad : {"", "A\\..\\B", "..", "A\\\\B", "A/B", "A\\."}) {
        EXPECT_EQ(vlplatform::keyFolder(vlplatform::KeyRoot::CurrentUser, bad), "") << bad;
    }
    // Unsets the variable on top of `dirs`. Destruction runs in reverse, so this one puts back
    // /etc/a:/etc/b before `dirs` restores the original value.
    vltest::ScopedEnv noDirs("XDG_CONFIG_DIRS", std::nullopt);
    EXPECT_EQ(vlplatform::keyStoreRoot(vlplatform::KeyRoot::LocalMachine), "/etc/xdg/vlgame/registry");
}

}  // namespace
