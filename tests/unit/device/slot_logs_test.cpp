// The failure lines the image and file-information slots write, and the cases that stay silent.
#include <gtest/gtest.h>

#include <memory>

#include "device_fixture.h"

using namespace devtest;

namespace {

class SlotLogs : public ::testing::Test {
  protected:
    // The order matters: the record needs the port of a running camera, and the log mask has to be
    // in the context before connect() receives it.
    void SetUp() override {
        ASSERT_TRUE(cam.start());
        rec = std::make_unique<Record>(cam.ptpipPort());
        ctx = context(kAllLogs);
        ASSERT_EQ(connect(conn, *rec, settings, 0, &ctx), ErrNone);
    }
    emu::Camera cam;
    std::unique_ptr<Record> rec;
    Settings settings;
    ConnectContext ctx{};
    DeviceConnectionPTP conn;
};

TEST_F(SlotLogs, ImageSlotsNameTheirFailure) {
    // Counts taken from this sink add up over the whole test, so later expectations include the
    // lines of earlier calls.
    LogSink log;
    const char kArgs[] = "Set the invalid args when get image on device connection.";
    const char kFailed[] = "Failed to get image on device connection.";
    const char kNoData[] = "Failed to get image and data is null on device connection.";

    EXPECT_EQ(conn.GetImage(nullptr), ErrInvalidArgument);
    EXPECT_EQ(conn.GetImagePart(nullptr), ErrInvalidArgument);
    // Both slots write the same text for a null argument, hence two lines.
    EXPECT_EQ(log.count(kArgs), 2u);

    // Answers are set per operation code: 0x1009 is the one GetImage depends on, 0x101B the one
    // behind GetImagePart.
    cam.setAnswer(0x1009, emu::Answer::code(0x2002));
    uint8_t buf[8];
    DataRecord image{0, 8, buf};
    EXPECT_EQ(conn.GetImage(&image), ErrImage);
    EXPECT_EQ(log.count(kFailed), 1u);

    cam.setAnswer(0x101B, emu::Answer::code(0x2002));
    DataRecord part{0, 8, buf};
    EXPECT_EQ(conn.GetImagePart(&part), ErrImage);
    EXPECT_EQ(log.count(kFailed), 2u);
    cam.setAnswer(0x101B, emu::Answer::ok());  // success without data
    // Rebuilt so that the call starts from the same values, whatever the failed call left in the
    // record.
    part = DataRecord{0, 8, buf};
    EXPECT_EQ(conn.GetImagePart(&part), ErrImage);
    // The return code is the same as for a refused operation; only the text of the line tells the
    // two cases apart.
    EXPECT_EQ(log.count(kNoData), 1u);
    EXPECT_TRUE(log.contains("[Tessaly SDK -Adaptor]"));
}

TEST_F(SlotLogs, InformationSlotsNameTheirFailure) {
    LogSink log;
    cam.setAnswer(0x1008, emu::Answer::code(0x2009));
    ImageInfoRecord info{};
    ImageInfoRecord* p = &info;
    EXPECT_EQ(conn.GetImageInfo(&p), ErrCommandFailed);
    EXPECT_EQ(log.count("Failed to get image info on device connection."), 1u);
    // The answer set for 0x1008 still stands, so this slot and the next fail on it too.
    EXPECT_EQ(conn.GetSetupFileInfo(&p), ErrCommandFailed);
    EXPECT_EQ(conn.GetFTPTransferSettingFileInfo(&p), ErrGetFailed);
    // The two slots return different codes but share one text, so the count is 2.
    EXPECT_EQ(log.count("Failed to get setup file info on device connection."), 2u);
}

TEST_F(SlotLogs, MaskWithoutFailureCategoryKeepsThemOut) {
    // A second connection with its own mask, because the fixture's connection was opened with
    // every category on.
    ConnectContext quiet = context(0x2000);
    DeviceConnectionPTP other;
    Settings s;
    ASSERT_EQ(connect(other, *rec, s, 0, &quiet), ErrNone);
    LogSink log;
    // The mask silences the line only; the error code still comes back.
    EXPECT_EQ(other.GetImage(nullptr), ErrInvalidArgument);
    EXPECT_FALSE(log.contains("Set the invalid args"));
}

}  // namespace
