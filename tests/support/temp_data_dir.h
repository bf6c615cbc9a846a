// Fixtures for tests that touch the file system.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vltest {

// A fresh folder under $TMPDIR, removed with everything in it when the object ends.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vltest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + relative
    std::string file(const std::string& relative) const;

private:
    std::string m_path;
};

// Sets an environment variable for the object's lifetime and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Points the client's data folder ($APPDATA/vlgame) at a fresh temporary folder.
class DataDirTest : public ::testing::Test {
protected:
    DataDirTest();
    // The folder that stands for %APPDATA%.
    const std::string& appData() const { return m_tmp.path(); }
    // The client's data folder: appData() + "/vlgame".
    std::string dataDir() const { return m_tmp.path() + "/vlgame"; }

private:
    TempDir m_tmp{"vldata"};
    ScopedEnv m_env;
};

// Small file helpers for assertions.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

// Folder of the built programs (bin/ of the build tree): the test program's own folder.
std::string binDir();

// Qt on the offscreen platform and SDL on its dummy drivers, unless the
// environment already chose (a test run under xvfb-run may pick xcb). The
// shared test mains call it first.
void setDefaultTestEnvironment();

}  // namespace vltest
