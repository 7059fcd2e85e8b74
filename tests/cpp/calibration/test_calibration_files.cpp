/*
 * Tests the calibration file layer: the directory search order over given and built-in
 * directories, path joining, parsing of the JSON info file, reading of binary uint16 files with
 * size and file-type checks, overflow-safe element counts, JSON number conversion, the default
 * providers and the process-wide initialized flags. The fixture points the system root at a
 * temporary directory in SetUp and resets it in TearDown, so built-in directories resolve into
 * scratch space. A LogCapture records log output, which lets each case assert on the ERROR message
 * or on silence. Failure cases pre-fill their outputs with sentinels to show that a refused call
 * leaves them untouched.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/CalibrationData.h"
#include "calibration/CalibrationFiles.h"
#include "calibration/GrayscaleProviders.h"
#include "calibration/PhaseProviders.h"
#include "framework/platform/logging.h"
#include "framework/platform/system.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using tpx::platform::ERROR;

namespace {

// This is the expected system directory, appended to the system root.
const char* const kSystemDir = "/usr/local/share/divavededi/calibration";
// The user directory must end in this suffix. Only the suffix and the root prefix are checked, not
// the part between them.
const char* const kUserSuffix = "/.config/divavededi/calibration";

// Built-in directories resolve under a private system root for every test.
class CalibrationFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The root is set before any test asks for built-in directories, so every candidate path
        // lands inside the temporary tree.
        tpx::platform::setSystemRoot(dir.at("root"));
        std::filesystem::create_directories(dir.at("root"));
    }
    // Resets the root to the empty string so that later suites do not inherit this test's
    // temporary root.
    void TearDown() override { tpx::platform::setSystemRoot(""); }

    TempDir dir;
    LogCapture log;
};

// ----- directory search -------------------------------------------------------

TEST_F(CalibrationFiles, BuiltinDirectoriesLiveUnderTheSystemRoot) {
    const auto dirs = builtinCalibrationDirs();
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[0], dir.at("root") + kSystemDir);
    const std::string root = dir.at("root");
    // The user directory must start with the root, be longer than root plus suffix (so something
    // lies between them), and end with the suffix.
    EXPECT_EQ(dirs[1].rfind(root, 0), 0u) << dirs[1];
    EXPECT_GT(dirs[1].size(), root.size() + std::string(kUserSuffix).size());
    EXPECT_EQ(dirs[1].substr(dirs[1].size() - std::string(kUserSuffix).size()), kUserSuffix);
}

// Each case states which of the four directories holds an info file and whether primary and
// secondary are passed. Those not passed are given as empty strings.
struct SearchCase {
    const char* name;
    bool primaryHasFile, secondaryHasFile, systemHasFile, userHasFile;
    bool passPrimary, passSecondary;
    const char* expected;  // "primary", "secondary", "system", "user" or "" for none
};

class DirectorySearch : public CalibrationFiles, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(DirectorySearch, TakesTheFirstCandidateWithAnInfoFile) {
    const SearchCase& c = GetParam();
    const auto builtins = builtinCalibrationDirs();
    // Primary and secondary are used as given: a trailing slash stays in the result.
    const std::string primary = dir.at("primary/");
    const std::string secondary = dir.at("secondary");
    if (c.primaryHasFile) writeTextFile(calibrationInfoPath(primary), "{}");
    // Primary exists as a directory even when it has no info file, so an existing directory
    // without one must still be passed over.
    std::filesystem::create_directories(primary);
    if (c.secondaryHasFile) writeTextFile(calibrationInfoPath(secondary), "{}");
    if (c.systemHasFile) writeTextFile(calibrationInfoPath(builtins[0]), "{}");
    if (c.userHasFile) writeTextFile(calibrationInfoPath(builtins[1]), "{}");

    // This sentinel shows that a failed search leaves the output string unchanged.
    std::string found = "previous";
    const int rc = findCalibrationDir(c.passPrimary ? primary : "", c.passSecondary ? secondary : "", found);

    const std::string expected = c.expected;
    if (expected.empty()) {
        // -2 is -ENOENT, and it comes with an ERROR log.
        EXPECT_EQ(rc, -2);
        EXPECT_EQ(found, "previous");
        EXPECT_TRUE(log.contains("No calibration info file found", ERROR));
        return;
    }
    EXPECT_EQ(rc, 0);
    const std::string want = expected == "primary"     ? primary
                             : expected == "secondary" ? secondary
                             : expected == "system"    ? builtins[0]
                                                       : builtins[1];
    EXPECT_EQ(found, want);
    EXPECT_FALSE(log.contains("No calibration info file found"));
}

// Two worked cases. EmptyPrimarySkipped has a file in primary but passes an empty string for it,
// so secondary wins. SystemBeatsUser passes neither given directory and both built-ins have files,
// so index 0, the system directory, wins.
INSTANTIATE_TEST_SUITE_P(
    Order, DirectorySearch,
    ::testing::Values(SearchCase{"AllPresent", true, true, true, true, true, true, "primary"},
                      SearchCase{"PrimaryWithoutFile", false, true, true, true, true, true, "secondary"},
                      SearchCase{"EmptyPrimarySkipped", true, true, true, true, false, true, "secondary"},
                      SearchCase{"FallsToSystem", false, false, true, true, true, true, "system"},
                      SearchCase{"SystemBeatsUser", false, false, true, true, false, false, "system"},
                      SearchCase{"UserLast", false, false, false, true, true, true, "user"},
                      SearchCase{"NoneFound", false, false, false, false, true, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrationFiles, FileNamesJoinToTheDirectoryUnlessAbsolute) {
    // Exactly one slash joins directory and file, even when the directory has a trailing slash,
    // and an absolute file name ignores the directory.
    EXPECT_EQ(calibrationFilePath("/cal", "a.bin"), "/cal/a.bin");
    EXPECT_EQ(calibrationFilePath("/cal/", "sub/a.bin"), "/cal/sub/a.bin");
    EXPECT_EQ(calibrationFilePath("/cal", "/elsewhere/a.bin"), "/elsewhere/a.bin");
    EXPECT_EQ(calibrationInfoPath("/cal"), "/cal/calibration_info.json");
}

// ----- calibration_info.json ---------------------------------------------------

TEST_F(CalibrationFiles, ReadsAJsonDocument) {
    writeTextFile(dir.at("ok.json"), R"({"grayscale": {"width": 4}})");
    json info;
    ASSERT_EQ(readCalibrationInfo(info, dir.at("ok.json")), 0);
    EXPECT_EQ(info["grayscale"]["width"], 4);
}

struct BadInfoCase {
    const char* name;
    int expected;
    const char* message;  // logged at ERROR, or null for none
};

class BadInfo : public CalibrationFiles, public ::testing::WithParamInterface<BadInfoCase> {};

// Every failure must leave the caller's document as it was. The pre-filled {"kept": true} checks
// this.
TEST_P(BadInfo, IsReportedAndLeavesTheDocumentAlone) {
    const BadInfoCase& c = GetParam();
    const std::string path = dir.at(c.name);
    const std::string kind = c.name;
    // "missing" creates nothing. The other kinds produce, in turn, truncated JSON, an empty file,
    // two top-level values, a directory and a FIFO.
    if (kind == "broken") writeTextFile(path, R"({"phaseOffsetData": [)");
    if (kind == "empty") writeTextFile(path, "");
    if (kind == "trailing") writeTextFile(path, "{} {}");
    if (kind == "directory") std::filesystem::create_directories(path);
    if (kind == "fifo") {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }

    json info = {{"kept", true}};
    EXPECT_EQ(readCalibrationInfo(info, path), c.expected);
    EXPECT_EQ(info, json({{"kept", true}}));
    if (c.message) {
        EXPECT_TRUE(log.contains(c.message, ERROR)) << log.dump();
    } else {
        // A missing file is silent: it returns -2 with no log record at all.
        EXPECT_TRUE(log.records().empty()) << log.dump();
    }
}

// Only a missing file gives -2. Every unreadable or unparsable file gives -22 (-EINVAL).
INSTANTIATE_TEST_SUITE_P(Files, BadInfo,
                         ::testing::Values(BadInfoCase{"missing", -2, nullptr},
                                           BadInfoCase{"broken", -22, "Failed to parse calibration info JSON file: "},
                                           BadInfoCase{"empty", -22, "Failed to parse calibration info JSON file: "},
                                           BadInfoCase{"trailing", -22, "Failed to parse calibration info JSON file: "},
                                           BadInfoCase{"directory", -22, "is not a regular file"},
                                           // A FIFO without a writer must not block the caller.
                                           BadInfoCase{"fifo", -22, "is not a regular file"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ----- binary files --------------------------------------------------------------

TEST_F(CalibrationFiles, ReadsHostOrderValuesOfAnEvenSizedFile) {
    writeU16File(dir.at("v.bin"), {1, 0xBEEF, 65535});
    std::vector<uint16_t> values;
    ASSERT_EQ(readBinaryFile(dir.at("v.bin"), values), 0);
    // The values come back in host byte order. A byte-swapped read would turn 0xBEEF into 0xEFBE.
    EXPECT_EQ(values, (std::vector<uint16_t>{1, 0xBEEF, 65535}));

    // An empty file is a valid zero-element file, and reading it must also clear the three values
    // left over from the first read.
    writeTextFile(dir.at("empty.bin"), "");
    ASSERT_EQ(readBinaryFile(dir.at("empty.bin"), values), 0);
    EXPECT_TRUE(values.empty());
}

struct BadBinaryCase {
    const char* name;
    int expected;
    const char* message;  // logged at ERROR by the reader itself, or null
};

class BadBinary : public CalibrationFiles, public ::testing::WithParamInterface<BadBinaryCase> {};

TEST_P(BadBinary, IsRefusedWithoutReadingIt) {
    const BadBinaryCase& c = GetParam();
    const std::string path = dir.at(c.name);
    const std::string kind = c.name;
    // 4097 bytes is not a whole number of uint16 values. It is refused with -22 but logs nothing
    // from the reader.
    if (kind == "odd") writeZeroFile(path, 4097);
    // One element above the limit; sparse, so refusing it must not depend on memory.
    if (kind == "oversized") writeZeroFile(path, 2 * (kMaxCalibrationElements + 1));
    if (kind == "directory") std::filesystem::create_directories(path);
    if (kind == "fifo") {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }

    // This sentinel shows that a refused file leaves the output vector untouched.
    std::vector<uint16_t> values{7, 7};
    EXPECT_EQ(readBinaryFile(path, values), c.expected);
    EXPECT_EQ(values, (std::vector<uint16_t>{7, 7}));
    if (c.message) {
        EXPECT_TRUE(log.contains(c.message, ERROR)) << log.dump();
    } else {
        EXPECT_TRUE(log.records().empty()) << log.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, BadBinary,
                         ::testing::Values(BadBinaryCase{"missing", -2, nullptr}, BadBinaryCase{"odd", -22, nullptr},
                                           BadBinaryCase{"oversized", -22, "is too large"},
                                           BadBinaryCase{"directory", -22, "is not a regular file"},
                                           BadBinaryCase{"fifo", -22, "is not a regular file"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrationFiles, ShortReadIsDetected) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uint16_t two[2] = {1, 2};
    ASSERT_EQ(write(fds[1], two, sizeof two), static_cast<ssize_t>(sizeof two));
    // Closing the write end lets the read see end-of-file after 4 bytes instead of blocking for
    // the other 4.
    close(fds[1]);
    std::vector<uint16_t> values;
    // -5 is -EIO. The label "pipe" is used only in the log message.
    EXPECT_EQ(readBinaryData(fds[0], 8, values, "pipe"), -5);
    close(fds[0]);
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(log.contains("Short read from pipe: 4 of 8 bytes", ERROR)) << log.dump();
}

// ----- sizes and numbers ----------------------------------------------------------

TEST(CalibrationSizes, ElementCountRefusesZeroOverflowAndAbsurdSizes) {
    struct Case {
        size_t width, height;
        int rc;
    };
    // big * big is 2^64, which wraps to exactly 0 in a 64-bit size_t and must not be taken as a
    // valid empty count.
    const size_t big = size_t{1} << 32;
    const Case cases[] = {
        {320, 240, 0},      {1, kMaxCalibrationElements, 0},
        {4096, 4096, 0},    {0, 240, -22},
        {320, 0, -22},      {4097, 4096, -22},
        {big, big, -22},  // wraps to 0 in 64 bits
        {SIZE_MAX, 2, -22}, {kMaxCalibrationElements + 1, 1, -22},
    };
    for (const Case& c : cases) {
        // This sentinel shows that a refused size leaves the count unchanged.
        size_t count = 12345;
        EXPECT_EQ(checkedElementCount(c.width, c.height, count), c.rc) << c.width << " x " << c.height;
        EXPECT_EQ(count, c.rc == 0 ? c.width * c.height : 12345u);
    }
}

TEST(CalibrationNumbers, ConvertLikeTheJsonLibraryWithoutUndefinedCasts) {
    // 70000 mod 65536 = 4464, and 70000.5 first truncates to 70000 and then wraps the same way.
    // Negative integers also wrap, so -1 becomes 2^32 - 1.
    EXPECT_EQ(jsonNumber<uint16_t>(json(70000)), 4464);  // low 16 bits
    EXPECT_EQ(jsonNumber<uint16_t>(json(12.9)), 12);
    EXPECT_EQ(jsonNumber<uint16_t>(json(70000.5)), 4464);
    EXPECT_EQ(jsonNumber<uint32_t>(json(true)), 1u);
    EXPECT_EQ(jsonNumber<uint32_t>(json(-1)), 4294967295u);
    EXPECT_EQ(jsonNumber<size_t>(json(2.0e9)), size_t{2000000000});
    EXPECT_FLOAT_EQ(jsonNumber<float>(json(21.5)), 21.5f);
    // Floating values far outside the target range throw std::out_of_range instead of being cast.
    // Strings and null throw json::type_error.
    EXPECT_THROW(jsonNumber<uint32_t>(json(1e30)), std::out_of_range);
    EXPECT_THROW(jsonNumber<uint16_t>(json(-1e300)), std::out_of_range);
    EXPECT_THROW(jsonNumber<uint32_t>(json("10000000")), json::type_error);
    EXPECT_THROW(jsonNumber<float>(json(nullptr)), json::type_error);
}

// ----- default providers -----------------------------------------------------------

template <typename T>
class DefaultProviders : public ::testing::Test {};

using RecordTypes = ::testing::Types<PhaseOffsetData, PhaseErrorLUTData, DsnuOffsetData, PrnuGainData>;
TYPED_TEST_SUITE(DefaultProviders, RecordTypes);

// A record with every field moved away from its default, so the reset is visible.
inline void fill(PhaseOffsetData& d) {
    d.offsetImage = Image<PhaseType<unsigned short>>::create(2, 2);
    d.referenceTemperature = 40.0f;
    d.temperatureCoefficient = 3.0f;
    d.modulationFrequency = 20000000;
}
inline void fill(PhaseErrorLUTData& d) {
    d.lut.reset(new unsigned short[4]);
    d.size = 4;
}
inline void fill(DsnuOffsetData& d) { d.offsetImage = Image<unsigned short>::create(2, 2); }
inline void fill(PrnuGainData& d) {
    d.gainImage = Image<unsigned short>::create(2, 2);
    d.scaleFactor = 4096;
}
// The defaults checked here are a reference temperature of 25, a coefficient of 0, a frequency of
// 0 and a PRNU scale factor of 1000.
inline bool isDefault(const PhaseOffsetData& d) {
    return !d.offsetImage && d.referenceTemperature == 25.0f && d.temperatureCoefficient == 0.0f &&
           d.modulationFrequency == 0;
}
inline bool isDefault(const PhaseErrorLUTData& d) { return !d.lut && d.size == 0; }
inline bool isDefault(const DsnuOffsetData& d) { return !d.offsetImage; }
inline bool isDefault(const PrnuGainData& d) { return !d.gainImage && d.scaleFactor == 1000; }

TYPED_TEST(DefaultProviders, DeliverNoDataAndMinusTwo) {
    auto& provider = DefaultProvider<TypeParam>::getInstance();
    // Each default provider is a singleton: two calls return the same object.
    EXPECT_EQ(&provider, &DefaultProvider<TypeParam>::getInstance());
    TypeParam data;
    fill(data);
    // The default provider always answers -2 and resets the record to its defaults.
    EXPECT_EQ(provider.getCalibrationData(20000000, data), -2);
    EXPECT_TRUE(isDefault(data));

    FrequencyList list;
    // The count is pre-set to 9 so that resetting it to 0 is visible.
    list.count = 9;
    provider.getCalibratedFrequencies(list);
    EXPECT_EQ(list.frequencies, nullptr);
    EXPECT_EQ(list.count, 0u);
}

TYPED_TEST(DefaultProviders, EmptyRegistrySlotMeansTheDefaultProvider) {
    // getStorage returns the registry slot by reference. Nulling it makes provider() fall back to
    // the default, and the slot is restored afterwards so later tests see the registered provider
    // again.
    auto& slot = CalibrationDataRegistry::getStorage<TypeParam>();
    auto* saved = slot;
    slot = nullptr;
    EXPECT_EQ(&CalibrationDataRegistry::provider<TypeParam>(), &DefaultProvider<TypeParam>::getInstance());
    slot = saved;
}

// ----- initialized flags ---------------------------------------------------------------

// The flags are process-wide and never cleared, so whether a failed load leaves them
// false can only be seen in a fresh process.
TEST_F(CalibrationFiles, FailedLoadsLeaveInitializedFalse) {
    // The threadsafe style re-executes the test binary, so the child starts with every static flag
    // still in its initial state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool fresh = !PhaseOffsetProvider::initialized && !PhaseErrorLUTProvider::initialized &&
                               !DsnuOffsetProvider::initialized && !PrnuGainProvider::initialized;
            const bool failed = PhaseOffsetProvider::getInstance().loadCalibrationData("", "") == -2 &&
                                PhaseErrorLUTProvider::getInstance().loadCalibrationData("", "") == -2 &&
                                DsnuOffsetProvider::getInstance().loadCalibrationData("", "") == -2 &&
                                PrnuGainProvider::getInstance().loadCalibrationData("", "") == -2;
            const bool still = !PhaseOffsetProvider::initialized && !PhaseErrorLUTProvider::initialized &&
                               !DsnuOffsetProvider::initialized && !PrnuGainProvider::initialized;
            std::exit(fresh && failed && still ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
