/*
 * Tests how HwMonSensor finds a hwmon temperature input by its label and reads it. The fixture
 * builds a fake hwmon class directory under a temp dir, with each entry a symbolic link to a
 * device directory. findInput walks that root for a label file whose first line, stripped of
 * blanks, equals the wanted label, and returns the matching _input path or an empty string.
 * acquire gives a sensor only when that input exists. getTemperature rereads the file on each call
 * and turns millidegrees into degrees Celsius.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "sensor/HwMonSensor.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using tpx::platform::ERROR;

namespace {

// A hwmon root whose entries are symbolic links to device directories, as in sysfs.
class HwMon : public ::testing::Test {
protected:
    TempDir dir;
    LogCapture log;

    // The hwmon root sits at class/hwmon inside the temp dir, and device directories sit under
    // devices/.
    fs::path root() const { return dir.path() / "class/hwmon"; }

    // The link is made only on the first file of a device, so later files of the same device land
    // in the directory that is already linked.
    void device(const std::string& name, const std::string& file, const std::string& content) {
        dir.write("devices/" + name + "/" + file, content);
        const fs::path link = root() / name;
        if (!fs::exists(link)) {
            fs::create_directories(root());
            fs::create_directory_symlink(dir.path() / "devices" / name, link);
        }
    }

    std::string find(const std::string& label) { return HwMonSensor::findInput(root().string(), label); }
};

// Only hwmon1's temp3_label matches, so the input is temp3_input of that device: the number in the
// label file's name picks the input.
TEST_F(HwMon, FindsInputByLabelFile) {
    device("hwmon0", "temp1_label", "other\n");
    device("hwmon0", "temp1_input", "1000\n");
    device("hwmon1", "temp3_label", "kova320_temp_sensor_1\n");
    device("hwmon1", "temp3_input", "45123\n");
    EXPECT_EQ(find("kova320_temp_sensor_1"), (root() / "hwmon1" / "temp3_input").string());
}

// A label file with no temp number pairs with temp1_input.
TEST_F(HwMon, PlainLabelFileIsServedFromTemp1Input) {
    device("hwmon2", "label", "kova310_temp_sensor_tl\n");
    device("hwmon2", "temp1_input", "20000\n");
    EXPECT_EQ(find("kova310_temp_sensor_tl"), (root() / "hwmon2" / "temp1_input").string());
}

TEST_F(HwMon, LabelMatchingRules) {
    struct Case {
        const char* file;
        const char* content;
        bool found;
    };
    const Case cases[] = {
        {"temp1_label", "  \tkova_x \r\n", true},  // blanks on both ends are stripped
        {"temp1_label", "kova_x2\n", false},       // exact length
        {"temp1_label", "kova\n", false},
        {"temp_label", "kova_x\n", false},  // 10 characters: no candidate
        {"fan1_label", "kova_x\n", false},  // not a temp label
        {"temp1_name", "kova_x\n", false},
        {"temp12_label", "kova_x\nsecond line\n", true},  // only the first line counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + c.content);
        TempDir fresh;
        const fs::path dev = fresh.write(std::string("dev/") + c.file, c.content).parent_path();
        std::string input = c.file;
        // The input name replaces the last six characters ("_label") with "_input", e.g.
        // temp12_label gives temp12_input. Both temp_label and temp1_name give temp_input.
        if (input.size() > 6) input = input.substr(0, input.size() - 6) + "_input";
        fresh.write("dev/" + input, "1\n");
        fs::create_directories(fresh.path() / "root");
        fs::create_directory_symlink(dev, fresh.path() / "root" / "hwmon0");
        const std::string result = HwMonSensor::findInput((fresh.path() / "root").string(), "kova_x");
        // A case counts as found when findInput returns any non-empty path.
        EXPECT_EQ(!result.empty(), c.found) << result;
    }
}

// A matching label with no input file is not found, so acquire also gives nothing.
TEST_F(HwMon, LabelWithoutInputFileCountsAsNotFound) {
    device("hwmon0", "temp2_label", "kova_x\n");
    EXPECT_EQ(find("kova_x"), "");
    EXPECT_FALSE(HwMonSensor::acquire("kova_x", root().string()));
}

TEST_F(HwMon, MissingRootOrLabelGivesNothing) {
    EXPECT_EQ(HwMonSensor::findInput((dir.path() / "nowhere").string(), "kova_x"), "");
    device("hwmon0", "temp1_label", "other\n");
    device("hwmon0", "temp1_input", "1\n");
    EXPECT_FALSE(HwMonSensor::acquire("kova_x", root().string()));
}

// Inputs hold millidegrees (45123 gives 45.123). A parse failure returns -1, sets t to 0 and logs
// the message. An empty file also fails, but logs nothing.
TEST_F(HwMon, ReadingsAndParseErrors) {
    struct Case {
        const char* content;
        int result;
        float celsius;
        bool parseMessage;
    };
    const Case cases[] = {
        {"45123\n", 0, 45.123f, false},
        {"-5000\n", 0, -5.0f, false},
        {"0\n", 0, 0.0f, false},
        {"45123", -1, 0.0f, true},  // no newline
        {"abc\n", -1, 0.0f, true},
        {"\n", -1, 0.0f, true},
        {"12x\n", -1, 0.0f, true},
        {"", -1, 0.0f, false},                  // nothing read: no message
        {"123456789012345\n", -1, 0.0f, true},  // the newline is past the 15 bytes read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.content + "'");
        TempDir fresh;
        const fs::path dev = fresh.write("dev/temp1_label", "kova_x\n").parent_path();
        fresh.write("dev/temp1_input", c.content);
        fs::create_directories(fresh.path() / "root");
        fs::create_directory_symlink(dev, fresh.path() / "root" / "hwmon0");
        auto sensor = HwMonSensor::acquire("kova_x", (fresh.path() / "root").string());
        ASSERT_TRUE(sensor);
        log.clear();
        // 99 is set first so the check proves getTemperature writes t on success and on failure.
        float t = 99.0f;
        EXPECT_EQ(sensor->getTemperature(t), c.result);
        EXPECT_EQ(t, c.celsius);
        EXPECT_EQ(log.contains("Failed to parse temperature value: invalid format", ERROR), c.parseMessage);
    }
}

TEST_F(HwMon, RereadsTheSameFileEveryCall) {
    device("hwmon0", "temp1_label", "kova_x\n");
    const fs::path input = dir.write("devices/hwmon0/temp1_input", "10000\n");
    auto sensor = HwMonSensor::acquire("kova_x", root().string());
    ASSERT_TRUE(sensor);
    float t = 0;
    ASSERT_EQ(sensor->getTemperature(t), 0);
    EXPECT_FLOAT_EQ(t, 10.0f);
    // The file changes between the calls, and the second reading follows it, so the value is not
    // cached.
    dir.write("devices/hwmon0/temp1_input", "20500\n");
    ASSERT_EQ(sensor->getTemperature(t), 0);
    EXPECT_FLOAT_EQ(t, 20.5f);
}

// A sensor built with only a root, and never connected, fails to read and sets t to 0. Connecting
// to a label that does not exist also returns -1.
TEST_F(HwMon, UnconnectedSensorFails) {
    HwMonSensor sensor(root().string());
    float t = 3.0f;
    EXPECT_EQ(sensor.getTemperature(t), -1);
    EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(sensor.connectSensor("kova_x"), -1);
}

}  // namespace
