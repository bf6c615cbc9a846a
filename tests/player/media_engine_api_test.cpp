// The media library's table: the session loads libavconduit.so only from the
// program's own folder and by its absolute path, and a missing library or
// export is reported by name.
#include <gtest/gtest.h>

#include <string>

#include "player/media_engine_api.h"
#include "support/temp_data_dir.h"

namespace {

TEST(MediaEngineApiTest, TheLibraryIsTheOneBesideTheProgram) {
    EXPECT_EQ(vlplayer::mediaLibraryPath(), vltest::binDir() + "/libavconduit.so");
}

TEST(MediaEngineApiTest, OpensOnlyAnAbsolutePathAndNamesWhatIsMissing) {
    struct Case {
        const char* name;
        std::string path;
        const char* error;  // null: opens
    };
    const Case cases[] = {
        {"beside the program", vlplayer::mediaLibraryPath(), nullptr},
        // Both would be found (the library path, the working folder) and
        // neither names a file the client chose.
        {"a bare name", "libavconduit.so", "not absolute"},
        {"a relative path", "./libavconduit.so", "not absolute"},
        {"no path", "", "not absolute"},
        {"a missing file", vltest::binDir() + "/libavconduit-missing.so", "cannot load"},
        {"a library without the exports", vltest::binDir() + "/libkeelbase.so", "has no media_engine_create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::optional<vlplayer::MediaEngineApi> api = vlplayer::openMediaEngineApi(c.path, &error);
        if (c.error) {
            EXPECT_FALSE(api);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(api) << error;
        // The bound exports are the library's: an engine is made and ended.
        MediaEngineHandle engine = api->create(nullptr, 0);
        ASSERT_NE(engine, nullptr);
        api->destroy(engine);
    }
}

}  // namespace
