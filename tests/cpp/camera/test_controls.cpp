// Every control as the control table describes it: what describeControls reports, and
// that a camera behaves as described, in every mode.
#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "controls/ControlRows.h"
#include "framework/platform/system.h"
#include "kova/ControlInfo.h"
#include "kova/TOFCam.h"
#include "support/LogCapture.h"
#include "support/VirtualRig.h"

using kova::AcquisitionMode;
using kova::ControlID;
using kova::ControlInfo;
using kova::ControlType;
using kova::TOFSensor;
using kova_detail::ControlRow;

namespace kova_detail {
// Failures name the row, not its bytes.
void PrintTo(const ControlRow& row, std::ostream* os) { *os << row.name; }
}  // namespace kova_detail

namespace {

// The modes every parameterised test loops over; a control whose described modes omit one is
// expected to be refused there.
constexpr AcquisitionMode kModes[] = {AcquisitionMode::DIST_AMP, AcquisitionMode::GRAYSCALE,
                                      AcquisitionMode::DIST_AMP_HDR, AcquisitionMode::DCS4};

// What a mode's pipeline answers for a control none of its layers owns: the distance
// pipelines refuse it themselves, the others pass it to the driver, which does not know it.
int refusalIn(AcquisitionMode mode) {
    // For example DIST_AMP gives -1 while GRAYSCALE gives -EINVAL.
    return mode == AcquisitionMode::DIST_AMP || mode == AcquisitionMode::DIST_AMP_HDR ? -1 : -EINVAL;
}

bool actsIn(const ControlInfo& info, AcquisitionMode mode) {
    return std::find(info.modes.begin(), info.modes.end(), mode) != info.modes.end();
}

// Linear search returning a pointer into the vector, or nullptr when the id is absent; the pointer
// is valid only while that vector lives unchanged.
const ControlInfo* find(const std::vector<ControlInfo>& all, ControlID id) {
    for (const auto& c : all) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

// Each instance is named after its row, so test names and failures show the control.
std::string rowName(const ::testing::TestParamInfo<ControlRow>& info) { return info.param.name; }

class EveryControl : public ::testing::TestWithParam<ControlRow> {
protected:
    // Every test starts with an opened kova320 camera.
    void SetUp() override { ASSERT_EQ(rig.cam->open(), 0); }
    int mode(AcquisitionMode m) { return rig.cam->setControl(ControlID::ACQUISITION_MODE, static_cast<int>(m)); }
    // Runs a fresh describeControls and copies out the control under test. A missing control fails
    // the test without stopping it, and an empty ControlInfo is returned instead of dereferencing
    // null.
    ControlInfo describe() {
        std::vector<ControlInfo> all;
        EXPECT_EQ(rig.cam->describeControls(all), 0);
        const ControlInfo* info = find(all, GetParam().id);
        EXPECT_NE(info, nullptr);
        return info ? *info : ControlInfo{};
    }

    // Declared before the rig, so the capture exists before the camera is built.
    LogCapture log;
    CameraRig rig{VcamOptions(TOFSensor::kova320)};
};

TEST_P(EveryControl, FreshCameraReportsTheDefault) {
    const ControlInfo info = describe();
    ASSERT_FALSE(info.modes.empty());
    // A mode change rebuilds the pipeline, so its controls start from their defaults too.
    ASSERT_EQ(mode(info.modes.front()), 0);
    int v = -12345;
    ASSERT_EQ(rig.cam->getControl(info.id, v), 0);
    EXPECT_EQ(v, info.defaultValue);
}

TEST_P(EveryControl, EndsOfTheRangeAreKeptAndValuesBeyondAreNot) {
    const ControlInfo info = describe();
    for (AcquisitionMode m : kModes) {
        if (!actsIn(info, m)) continue;
        SCOPED_TRACE(static_cast<int>(m));
        for (int value : {info.minimum, info.maximum}) {
            // The mode is selected again before every value, so a value set earlier does not carry
            // into this check.
            ASSERT_EQ(mode(m), 0);
            ASSERT_EQ(rig.cam->setControl(info.id, value), 0) << value;
            int v = -12345;
            ASSERT_EQ(rig.cam->getControl(info.id, v), 0);
            EXPECT_EQ(v, value);
        }
        // Beyond the range a value is refused, or limited, or wrapped into it: never
        // reported as set.
        for (int value : {info.minimum - 1, info.maximum + 1}) {
            ASSERT_EQ(mode(m), 0);
            const int r = rig.cam->setControl(info.id, value);
            if (r != 0) {
                // A nonzero result must be -EINVAL; any other code fails, and an accepted value
                // must then read back inside the described range.
                EXPECT_EQ(r, -EINVAL) << "a refused value is an invalid argument";
                continue;
            }
            int v = -12345;
            ASSERT_EQ(rig.cam->getControl(info.id, v), 0);
            EXPECT_GE(v, info.minimum) << value;
            EXPECT_LE(v, info.maximum) << value;
        }
    }
}

TEST_P(EveryControl, RefusedInTheModesItDoesNotActIn) {
    const ControlInfo info = describe();
    for (AcquisitionMode m : kModes) {
        if (actsIn(info, m)) continue;
        SCOPED_TRACE(static_cast<int>(m));
        ASSERT_EQ(mode(m), 0);
        // Setting the default, which lies in range, makes the mode the only reason for a refusal.
        EXPECT_EQ(rig.cam->setControl(info.id, info.defaultValue), refusalIn(m));
    }
}

// One instance per row of the control table, named by rowName.
INSTANTIATE_TEST_SUITE_P(Table, EveryControl, ::testing::ValuesIn(kova_detail::kControlRows), rowName);

TEST(DescribeControls, BeforeOpenTheTableAndTheCalibrationAnswer) {
    LogCapture log;
    CameraRig rig{VcamOptions(TOFSensor::kova320)};
    std::vector<ControlInfo> all;
    // The rig is never opened here, so the descriptions come from the table and the calibration
    // alone.
    ASSERT_EQ(rig.cam->describeControls(all), 0);
    // One description per table row, sorted by id, each matching its row field by field.
    ASSERT_EQ(all.size(), std::size(kova_detail::kControlRows));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.id < b.id; }));
    for (const auto& row : kova_detail::kControlRows) {
        const ControlInfo* info = find(all, row.id);
        ASSERT_NE(info, nullptr) << row.name;
        EXPECT_EQ(info->name, row.name);
        EXPECT_EQ(info->minimum, row.minimum) << row.name;
        EXPECT_EQ(info->maximum, row.maximum) << row.name;
        EXPECT_EQ(info->defaultValue, row.defaultValue) << row.name;
        EXPECT_EQ(info->description, row.description);
        // Only the frequency control carries calibrated frequencies; every other control's list is
        // empty.
        EXPECT_EQ(info->calibratedFrequencies.empty(), row.id != ControlID::MODULATION_FREQUENCY_HZ) << row.name;
    }
    const ControlInfo* frequency = find(all, ControlID::MODULATION_FREQUENCY_HZ);
    EXPECT_EQ(frequency->calibratedFrequencies, (std::vector<int>{10000000, 20000000}));
    EXPECT_EQ(frequency->unit, "Hz");
    const ControlInfo* mode = find(all, ControlID::ACQUISITION_MODE);
    EXPECT_EQ(mode->type, ControlType::Menu);
    EXPECT_EQ(find(all, ControlID::MEDIAN_FILTER_ENABLE)->modes,
              (std::vector<AcquisitionMode>{AcquisitionMode::DIST_AMP, AcquisitionMode::DIST_AMP_HDR}));
}

// Between the library and the virtual driver: a driver whose gain reaches further and
// whose first HDR time starts elsewhere than the table says, or one that cannot be asked.
class DriverAnswers {
public:
    // Saves the current device IO, then installs a copy whose ioctl goes through this class; the
    // destructor puts the saved one back.
    explicit DriverAnswers(int queryErrno) {
        inner_ = tpx::platform::deviceIO();
        queryErrno_ = queryErrno;
        // The copy keeps every other member of the saved table; only the ioctl hook is replaced.
        tpx::platform::DeviceIO io = inner_;
        io.ioctl = ioctl;
        tpx::platform::setDeviceIO(&io);
    }
    ~DriverAnswers() { tpx::platform::setDeviceIO(&inner_); }

private:
    static int ioctl(int fd, unsigned long request, void* arg) {
        // With a nonzero errno set, every VIDIOC_QUERYCTRL fails with it before reaching the
        // driver; other requests always pass through.
        if (request == VIDIOC_QUERYCTRL && queryErrno_) {
            errno = queryErrno_;
            return -1;
        }
        const int r = inner_.ioctl(fd, request, arg);
        auto* q = static_cast<v4l2_queryctrl*>(arg);
        // After a successful gain query the maximum reads 16 and the default 2 whatever the
        // virtual driver said, so the test can tell driver answers from table values.
        if (r == 0 && request == VIDIOC_QUERYCTRL && q->id == V4L2_CID_GAIN) {
            q->maximum = 16;
            q->default_value = 2;
        }
        // The first HDR time's driver id comes from its table row, and a successful query of it
        // reports a default of 999.
        if (r == 0 && request == VIDIOC_QUERYCTRL &&
            q->id == kova_detail::findControlRow(ControlID::HDR_INTEGRATION_TIME1_US)->driverId)
            q->default_value = 999;
        return r;
    }

    // Static because the ioctl hook is a plain function with no object to reach.
    static inline tpx::platform::DeviceIO inner_{};
    static inline int queryErrno_ = 0;
};

TEST(DescribeControls, AnOpenCameraDescribesTheDriversRanges) {
    struct Case {
        const char* what;
        TOFSensor chip;
        int queryErrno;
        int gainMaximum;
        int gainDefault;
        int hdr1Default;
    };
    // With ENOTTY the table's values stand: gain 8 and 1, HDR1 default 125. The kova310 still
    // takes gain from the driver but ignores the driver's 999.
    const Case cases[] = {
        {"the driver answers", TOFSensor::kova320, 0, 16, 2, 999},
        {"the driver cannot be asked", TOFSensor::kova320, ENOTTY, 8, 1, 125},
        // The kova310's source holds the HDR times itself, from its own defaults.
        {"the source holds the HDR times", TOFSensor::kova310, 0, 16, 2, 125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        CameraRig rig{VcamOptions(c.chip)};
        ASSERT_EQ(rig.cam->open(), 0);
        std::vector<ControlInfo> all;
        {
            // The hook is active only around describeControls and is removed before the checks.
            DriverAnswers driver(c.queryErrno);
            ASSERT_EQ(rig.cam->describeControls(all), 0);
        }
        const ControlInfo* gain = find(all, ControlID::GAIN);
        EXPECT_EQ(gain->maximum, c.gainMaximum);
        EXPECT_EQ(gain->defaultValue, c.gainDefault);
        EXPECT_EQ(find(all, ControlID::HDR_INTEGRATION_TIME1_US)->defaultValue, c.hdr1Default);
        // The library's own controls are not the driver's to describe.
        EXPECT_EQ(find(all, ControlID::MIN_AMPLITUDE)->maximum, 65535);
        EXPECT_FALSE(log.contains("", tpx::platform::ERROR)) << log.dump();
    }
}

TEST(DescribeControls, Kova310ReportsTheHdrTimesItDescribes) {
    LogCapture log;
    CameraRig rig{VcamOptions(TOFSensor::kova310)};
    ASSERT_EQ(rig.cam->open(), 0);
    std::vector<ControlInfo> all;
    ASSERT_EQ(rig.cam->describeControls(all), 0);
    for (ControlID id : {ControlID::HDR_INTEGRATION_TIME1_US, ControlID::HDR_INTEGRATION_TIME2_US,
                         ControlID::HDR_INTEGRATION_TIME3_US}) {
        int v = -1;
        ASSERT_EQ(rig.cam->getControl(id, v), 0);
        // Each HDR time read back from a freshly opened kova310 equals the default it describes.
        EXPECT_EQ(v, find(all, id)->defaultValue);
    }
}

}  // namespace
