/*
 * Checks the two grayscale calibration providers, DsnuOffsetProvider and PrnuGainProvider, against
 * calibration documents and 16-bit binary files written into a per-test directory. The
 * GrayscaleTest fixture writes three 4 x 2 value files and one odd-sized file. Its expect helpers
 * point a singleton provider at that directory, hand it a record holding a 1 x 1 sentinel image,
 * and compare the return code, the image's end state and the ERROR log text with an Outcome.
 * SectionVariants varies one key of the grayscale section at a time through section(), and
 * GrayscaleLoad drives loadCalibrationData. The providers are shared singletons, so every check
 * either sets calibrationDir or loads first instead of relying on state left by earlier tests.
 */
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/CalibrationFiles.h"
#include "calibration/GrayscaleProviders.h"
#include "framework/platform/logging.h"
#include "framework/platform/system.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using tpx::platform::DEBUG;
using tpx::platform::ERROR;

namespace {

// Eight values each, exactly filling the 4 x 2 shape the default section declares, so a filled
// image must equal one of these vectors element for element.
const std::vector<uint16_t> kDark{1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint16_t> kDrnu{11, 12, 13, 14, 15, 16, 17, 18};
const std::vector<uint16_t> kGain{900, 950, 1000, 1050, 1100, 1150, 1200, 1250};
// Stored in the single pixel of the image handed to the provider; an image still holding it after
// a call was left untouched.
const uint16_t kSentinel = 4242;

// End states of the caller's image: Filled with a 4 x 2 file's values, Unchanged with the 1 x 1
// sentinel still in place, or Emptied with the pointer null.
enum class ImageState { Filled, Unchanged, Emptied };

// Expected result of one provider request; the defaulted fields let table rows spell out only what
// they check.
struct Outcome {
    int rc;
    ImageState image;
    std::vector<uint16_t> values = {};  // when filled
    std::string message = {};           // logged at ERROR when not empty
    // expectPrnu compares this on every PRNU request, failed ones included, so rows that keep the
    // 1000 default expect that value in the record afterwards.
    unsigned short scaleFactor = 1000;  // PRNU only
};

class GrayscaleTest : public ::testing::Test {
protected:
    // Each test gets its own root and calibration directory; odd.bin holds three bytes, which is
    // not a whole number of 16-bit values.
    void SetUp() override {
        std::filesystem::create_directories(dir.at("root"));
        tpx::platform::setSystemRoot(dir.at("root"));  // no built-in calibration
        calDir = dir.at("cal");
        writeU16File(calDir + "/dark.bin", kDark);
        writeU16File(calDir + "/drnu.bin", kDrnu);
        writeU16File(calDir + "/gain.bin", kGain);
        writeTextFile(calDir + "/odd.bin", "abc");
    }
    void TearDown() override { tpx::platform::setSystemRoot(""); }

    // Writes the document at the path calibrationInfoPath gives inside calDir, where the providers
    // look on each request.
    void writeDocument(const json& doc) { writeTextFile(calibrationInfoPath(calDir), doc.dump()); }

    // Requests run against a provider pointed at calDir; a sentinel image shows
    // whether a failure left the caller's image alone.
    void expectDsnu(const Outcome& want, unsigned frequency = 0) {
        // Sets calibrationDir directly on the singleton instead of calling loadCalibrationData, so
        // no trial load and no initialized flag are involved in these checks.
        auto& p = DsnuOffsetProvider::getInstance();
        p.calibrationDir = calDir;
        DsnuOffsetData d;
        d.offsetImage = sentinel();
        // Clearing first keeps messages from earlier steps out of the log.contains check in
        // expectImage.
        log.clear();
        EXPECT_EQ(p.getCalibrationData(frequency, d), want.rc) << log.dump();
        expectImage("DSNU", d.offsetImage, want);
    }

    void expectPrnu(const Outcome& want, unsigned frequency = 0) {
        auto& p = PrnuGainProvider::getInstance();
        p.calibrationDir = calDir;
        PrnuGainData d;
        d.gainImage = sentinel();
        log.clear();
        EXPECT_EQ(p.getCalibrationData(frequency, d), want.rc) << log.dump();
        expectImage("PRNU", d.gainImage, want);
        EXPECT_EQ(d.scaleFactor, want.scaleFactor);
    }

    // A 1 x 1 image, unlike the 4 x 2 files, so an Unchanged image can be told from a Filled one
    // by its pixel count alone.
    static std::shared_ptr<Image<unsigned short>> sentinel() {
        auto img = Image<unsigned short>::create(1, 1);
        img->data[0] = kSentinel;
        return img;
    }

    // ASSERT_TRUE returns only from this helper on a null image, so the caller's later checks,
    // such as the PRNU scale factor, still run.
    void expectImage(const char* which, const std::shared_ptr<Image<unsigned short>>& img, const Outcome& want) {
        SCOPED_TRACE(which);
        switch (want.image) {
            case ImageState::Emptied: EXPECT_FALSE(img); break;
            case ImageState::Unchanged:
                ASSERT_TRUE(img);
                EXPECT_EQ(img->pixelCount(), 1u);
                EXPECT_EQ(img->data[0], kSentinel);
                break;
            case ImageState::Filled:
                ASSERT_TRUE(img);
                EXPECT_EQ(img->width, 4u);
                EXPECT_EQ(img->height, 2u);
                // Copies pixelCount values out of the raw buffer so the whole image compares
                // against the expected vector in one step.
                EXPECT_EQ(std::vector<uint16_t>(img->data, img->data + img->pixelCount()), want.values);
                break;
        }
        // An empty message skips the log check; it does not require an empty log.
        if (!want.message.empty()) {
            EXPECT_TRUE(log.contains(want.message, ERROR)) << want.message << "\n" << log.dump();
        }
    }

    TempDir dir;
    std::string calDir;
    // Collects platform log output so helpers can search it by text and level and print it with
    // dump() when a check fails.
    LogCapture log;
};

// ----- reading the record -----------------------------------------------------------

struct SectionCase {
    std::string name;
    json document;
    Outcome dsnu, prnu;
};
// Makes gtest print only the case name for a failing parameter instead of the whole document.
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

// Starts from a complete section with five keys, then applies changes: a null value removes the
// key, and any other value replaces or adds it. For example, section({{"height", 3}}) declares 4 x
// 3, which the 8-value files no longer fill.
json section(json changes) {
    json g = {
        {"dsnu_file", "dark.bin"}, {"prnu_file", "gain.bin"}, {"prnu_scale_factor", 1234}, {"width", 4}, {"height", 2}};
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().is_null()) {
            g.erase(it.key());
        } else {
            g[it.key()] = it.value();
        }
    }
    return {{"grayscale", g}};
}

// These are matched as parts of logged lines: kParse is only a prefix, and rows below likewise
// give "invalid grayscale image size" without the sizes.
const char* const kNoGrayscale = "Calibration info does not contain grayscale data";
const char* const kParse = "Failed to parse calibration info JSON file: ";
// An empty object, a null, an empty array, a missing grayscale key and a non-object document all
// give -61 and a null image; a section that is a number gives -22 instead.
const Outcome kNoSection{-61, ImageState::Emptied, {}, kNoGrayscale};
const Outcome kDarkImage{0, ImageState::Filled, kDark};
// 1234 is the default section's prnu_scale_factor, expected back unchanged in the record.
const Outcome kGainImage{0, ImageState::Filled, kGain, {}, 1234};

class SectionVariants : public GrayscaleTest, public ::testing::WithParamInterface<SectionCase> {};

// Writes one row's document, then makes a DSNU and a PRNU request against it.
// ScaleFactorKeepsLow16Bits, for instance, expects 70000 to arrive as 70000 - 65536 = 4464, and
// DrnuBeatsDsnu expects drnu_file to win over dsnu_file when both are named.
TEST_P(SectionVariants, GiveTheDocumentedRecords) {
    const SectionCase& c = GetParam();
    writeDocument(c.document);
    expectDsnu(c.dsnu);
    expectPrnu(c.prnu);
}

// Failures in the section itself, such as a missing or non-string file name, a zero or overflowing
// size or a non-numeric width, empty the image. Failures reading the named binary file, whether
// missing, odd-sized or of the wrong count, leave the sentinel in place: dark.bin holds 8 values
// where height 3 asks for 4 * 3 = 12.
INSTANTIATE_TEST_SUITE_P(
    Grayscale, SectionVariants,
    ::testing::Values(
        SectionCase{"Complete", section({}), kDarkImage, kGainImage},
        SectionCase{"DrnuBeatsDsnu", section({{"drnu_file", "drnu.bin"}}), {0, ImageState::Filled, kDrnu}, kGainImage},
        SectionCase{"DrnuAlone",
                    section({{"drnu_file", "drnu.bin"}, {"dsnu_file", nullptr}}),
                    {0, ImageState::Filled, kDrnu},
                    kGainImage},
        SectionCase{
            "NoDarkFileName", section({{"dsnu_file", nullptr}}), {-22, ImageState::Emptied, {}, kParse}, kGainImage},
        // The gain image is read, then dropped when the scale factor is missing.
        SectionCase{"NoScaleFactor",
                    section({{"prnu_scale_factor", nullptr}}),
                    kDarkImage,
                    {-22, ImageState::Emptied, {}, kParse}},
        SectionCase{"ScaleFactorKeepsLow16Bits",
                    section({{"prnu_scale_factor", 70000}}),
                    kDarkImage,
                    {0, ImageState::Filled, kGain, {}, 4464}},
        SectionCase{"FileNameNotAString",
                    section({{"dsnu_file", 3}, {"prnu_file", 3}}),
                    {-22, ImageState::Emptied, {}, kParse},
                    {-22, ImageState::Emptied, {}, kParse}},
        SectionCase{"EmptySection", {{"grayscale", json::object()}}, kNoSection, kNoSection},
        SectionCase{"NullSection", {{"grayscale", nullptr}}, kNoSection, kNoSection},
        SectionCase{"EmptyArraySection", {{"grayscale", json::array()}}, kNoSection, kNoSection},
        SectionCase{"NoSection", {{"phaseOffsetData", json::array()}}, kNoSection, kNoSection},
        SectionCase{"DocumentNotObject", json::array({section({})}), kNoSection, kNoSection},
        SectionCase{"SectionNotObject",
                    {{"grayscale", 5}},
                    {-22, ImageState::Emptied, {}, kParse},
                    {-22, ImageState::Emptied, {}, kParse}},
        SectionCase{"FileMissing",
                    section({{"dsnu_file", "nothere.bin"}, {"prnu_file", "nothere.bin"}}),
                    {-2, ImageState::Unchanged, {}, "Failed to read binary file nothere.bin"},
                    {-2, ImageState::Unchanged, {}, "Failed to read binary file nothere.bin"}},
        SectionCase{"OddSizedFile",
                    section({{"dsnu_file", "odd.bin"}, {"prnu_file", "odd.bin"}}),
                    {-22, ImageState::Unchanged, {}, "Failed to read binary file odd.bin"},
                    {-22, ImageState::Unchanged, {}, "Failed to read binary file odd.bin"}},
        SectionCase{"WrongElementCount",
                    section({{"height", 3}}),
                    {-22, ImageState::Unchanged, {}, "Binary file dark.bin has wrong size. Size: 8 Expected: 12"},
                    {-22, ImageState::Unchanged, {}, "Binary file gain.bin has wrong size. Size: 8 Expected: 12"}},
        SectionCase{"ZeroWidth",
                    section({{"width", 0}}),
                    {-22, ImageState::Emptied, {}, "invalid grayscale image size 0 x 2"},
                    {-22, ImageState::Emptied, {}, "invalid grayscale image size 0 x 2"}},
        // 2^33 x 2^31 wraps to 0 in 64 bits; it must not pass as an empty image.
        SectionCase{"OverflowingSize",
                    section({{"width", uint64_t{1} << 33}, {"height", uint64_t{1} << 31}}),
                    {-22, ImageState::Emptied, {}, "invalid grayscale image size"},
                    {-22, ImageState::Emptied, {}, "invalid grayscale image size"}},
        SectionCase{"WidthNotANumber",
                    section({{"width", "4"}}),
                    {-22, ImageState::Emptied, {}, kParse},
                    {-22, ImageState::Emptied, {}, kParse}}),
    [](const auto& info) { return info.param.name; });

// A 320 x 240 sensor needs 76800 values, that is 153600 bytes. Two bytes fewer gives 76799 values,
// which is reported by element count and answered with -22 and a null image.
TEST_F(GrayscaleTest, WholeSensorSizedFiles) {
    struct Case {
        uint64_t bytes;
        int rc;
        const char* message;
    };
    for (const Case& c : {Case{153600, 0, nullptr},
                          Case{153598, -22, "Binary file big.bin has wrong size. Size: 76799 Expected: 76800"}}) {
        // big.bin is rewritten for each case, so the short file replaces the full-sized one.
        writeZeroFile(calDir + "/big.bin", c.bytes);
        writeDocument({{"grayscale", {{"dsnu_file", "big.bin"}, {"width", 320}, {"height", 240}}}});
        auto& p = DsnuOffsetProvider::getInstance();
        p.calibrationDir = calDir;
        // This record starts with no image, so the failure case shows that none was created.
        DsnuOffsetData d;
        log.clear();
        EXPECT_EQ(p.getCalibrationData(0, d), c.rc);
        if (c.rc == 0) {
            ASSERT_TRUE(d.offsetImage);
            EXPECT_EQ(d.offsetImage->width, 320u);
            EXPECT_EQ(d.offsetImage->height, 240u);
        } else {
            EXPECT_FALSE(d.offsetImage);
            EXPECT_TRUE(log.contains(c.message, ERROR)) << log.dump();
        }
    }
}

// An absolute dsnu_file is opened as given, not joined to calDir. The file holds kDrnu so the
// result cannot be mistaken for dark.bin in calDir.
TEST_F(GrayscaleTest, AbsoluteFileNamesAreUsedUnchanged) {
    const std::string elsewhere = dir.at("elsewhere/dark.bin");
    writeU16File(elsewhere, kDrnu);
    writeDocument(section({{"dsnu_file", elsewhere}}));
    expectDsnu({0, ImageState::Filled, kDrnu});
}

// One grayscale record serves every frequency: requests at 0, 20000000 and 4294967295 all return
// the same images.
TEST_F(GrayscaleTest, TheFrequencyMakesNoDifference) {
    writeDocument(section({}));
    for (unsigned f : {0u, 20000000u, 4294967295u}) {
        expectDsnu(kDarkImage, f);
        expectPrnu(kGainImage, f);
    }
    FrequencyList list;
    // count starts at 3 so the check shows getCalibratedFrequencies resets it to 0 and leaves no
    // list pointer.
    list.count = 3;
    DsnuOffsetProvider::getInstance().getCalibratedFrequencies(list);
    EXPECT_EQ(list.frequencies, nullptr);
    EXPECT_EQ(list.count, 0u);
    list.count = 3;
    PrnuGainProvider::getInstance().getCalibratedFrequencies(list);
    EXPECT_EQ(list.frequencies, nullptr);
    EXPECT_EQ(list.count, 0u);
}

// A truncated document fails with -22 and a missing one with -2; in both cases the image pointer
// is cleared rather than left at the sentinel.
TEST_F(GrayscaleTest, UnreadableDocumentEmptiesTheImage) {
    writeTextFile(calibrationInfoPath(calDir), "{\"grayscale\": ");
    expectDsnu({-22, ImageState::Emptied, {}, "Failed to load calibration info: Invalid argument"});
    std::filesystem::remove(calibrationInfoPath(calDir));
    expectPrnu({-2, ImageState::Emptied, {}, "Failed to load calibration info: No such file or directory"});
}

// ----- loading -------------------------------------------------------------------------

struct LoadCase {
    std::string name;
    std::string document;  // empty: no calibration_info.json at all
    // Expected codes of the two loads; each equals what a request on the same document returns,
    // for example -22 for PRNU alone when the scale factor is missing.
    int dsnuRc, prnuRc;
    std::vector<std::string> messages;  // at ERROR or DEBUG
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class GrayscaleLoad : public GrayscaleTest, public ::testing::WithParamInterface<LoadCase> {};

// Loads both providers from calDir with an empty second argument. The messages are searched at any
// level, since some are logged at DEBUG. initialized and calibrationDir are only checked after a
// successful load.
TEST_P(GrayscaleLoad, RunsOneTrialRequest) {
    const LoadCase& c = GetParam();
    if (!c.document.empty()) writeTextFile(calibrationInfoPath(calDir), c.document);
    log.clear();
    EXPECT_EQ(DsnuOffsetProvider::getInstance().loadCalibrationData(calDir, ""), c.dsnuRc) << log.dump();
    EXPECT_EQ(PrnuGainProvider::getInstance().loadCalibrationData(calDir, ""), c.prnuRc) << log.dump();
    for (const std::string& m : c.messages) EXPECT_TRUE(log.contains(m)) << m << "\n" << log.dump();
    if (c.dsnuRc == 0) {
        EXPECT_TRUE(DsnuOffsetProvider::initialized);
        EXPECT_EQ(DsnuOffsetProvider::getInstance().calibrationDir, calDir);
    }
    if (c.prnuRc == 0) {
        EXPECT_TRUE(PrnuGainProvider::initialized);
    }
}

// PrnuTrialFails shows each provider loads on its own: the DSNU load succeeds while the PRNU one
// fails on the missing scale factor. NoDirectory writes no calibration_info.json, so both loads
// give -2.
INSTANTIATE_TEST_SUITE_P(
    Grayscale, GrayscaleLoad,
    ::testing::Values(
        LoadCase{
            "Success", section({}).dump(), 0, 0, {"DsnuOffsetProvider initialized", "PrnuGainProvider initialized"}},
        LoadCase{"PrnuTrialFails",
                 section({{"prnu_scale_factor", nullptr}}).dump(),
                 0,
                 -22,
                 {kParse, "Failed to load grayscale PRNU calibration data"}},
        LoadCase{"NoGrayscale",
                 R"({"grayscale": {}})",
                 -61,
                 -61,
                 {kNoGrayscale, "Failed to load grayscale calibration data",
                  "Failed to load grayscale PRNU calibration data"}},
        LoadCase{"BrokenJson", "{", -22, -22, {kParse, "Failed to load calibration info file"}},
        LoadCase{"NoDirectory", "", -2, -2, {"No calibration info file found"}}),
    [](const auto& info) { return info.param.name; });

// After a successful load each provider keeps calDir. Deleting the directory is noticed only by
// the next request, which returns -2 and logs the missing-file error, while calibrationDir still
// names the deleted path.
TEST_F(GrayscaleTest, KeepsItsDirectoryAndFailsOnlyWhenAskedOnceItIsGone) {
    writeDocument(section({}));
    ASSERT_EQ(DsnuOffsetProvider::getInstance().loadCalibrationData(calDir, ""), 0);
    ASSERT_EQ(PrnuGainProvider::getInstance().loadCalibrationData(calDir, ""), 0);
    std::filesystem::remove_all(calDir);

    DsnuOffsetData dsnu;
    EXPECT_EQ(DsnuOffsetProvider::getInstance().getCalibrationData(0, dsnu), -2);
    PrnuGainData prnu;
    EXPECT_EQ(PrnuGainProvider::getInstance().getCalibrationData(0, prnu), -2);
    EXPECT_EQ(DsnuOffsetProvider::getInstance().calibrationDir, calDir);
    EXPECT_TRUE(log.contains("Failed to load calibration info: No such file or directory", ERROR));
}

}  // namespace
