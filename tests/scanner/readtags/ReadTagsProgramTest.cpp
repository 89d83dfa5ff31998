// The tag-reader program end to end: the scanner's client starts the real
// Ferndex-ReadTags and reads files of every format back.
#include "foundation/formats/XTagList.h"
#include "scanner/TagReaderClient.h"
#include "tests/scanner/readtags/DsdTestFiles.h"
#include "tests/server/common/SettingsTestSupport.h"
#include "tests/support/RunProgram.h"

#include <optional>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// The tagged files of make_tagged_files.py, made once per test program.
const fs::path& TaggedFiles()
{
    // The static local runs the lambda on the first call, so a run that needs no tagged file does
    // not start Python. The process id in the name keeps test programs running at the same time
    // out of each other's folder.
    static const fs::path folder = [] {
        const fs::path made = fs::temp_directory_path() / ("tundo-readtags-" + std::to_string(::getpid()));
        const auto run = testsupport::RunProgram("/usr/bin/python3", {MAKE_TAGGED_FILES, made.string()});
        EXPECT_EQ(0, run.exitCode) << run.err;
        // One ID3 tag goes into both DSD files, which is why a single dsdTags list and a single
        // dsdPictures list serve for the two below.
        const std::string id3 = ReadBytes(made / "id3.tag");
        WriteBytes(made / "tone.dsf", MakeDsf(2, 2822400, 2822400, id3));
        // Half as many samples as the .dsf at the same rate, so this file lasts 500 ms and the
        // other 1000 ms.
        WriteBytes(made / "tone.dff", MakeDff(2, 2822400, 2822400 / 2, id3));
        return made;
    }();
    return folder;
}

// Removes the folder when the program exits. It builds the path again instead of calling
// TaggedFiles(), which would make the files if no test had asked for them, and whose static path,
// made after cleanUp, is already destroyed by then. The folder name must be spelled the same in
// both places.
struct CleanUp {
    ~CleanUp()
    {
        // With an error_code, remove_all reports a failure here instead of throwing out of a
        // destructor; a folder that was not made counts as no error.
        std::error_code ignored;
        fs::remove_all(fs::temp_directory_path() / ("tundo-readtags-" + std::to_string(::getpid())), ignored);
    }
} cleanUp;

// Text items (name, value with "\r" between values), then pictures (name, bytes).
void SplitItems(const XTagList& list, Items& texts, Items& pictures)
{
    for (int64_t i = 0; i < list.GetCount(); ++i) {
        const XTagItem* item = list.At(i);
        // Having bytes makes an item a picture, so a picture without bytes would land among the
        // texts and fail that comparison.
        if (item->data.GetSize() > 0)
            pictures.emplace_back(item->name.ToUtf8(),
                std::string(reinterpret_cast<const char*>(item->data.GetData()), item->data.GetSize()));
        else
            texts.emplace_back(item->name.ToUtf8(), item->value.ToUtf8());
    }
}

std::string Show(const Items& items)
{
    std::string text;
    for (const auto& [name, value] : items)
        text += "  {\"" + name + "\", \"" + value + "\"},\n";
    return text;
}

// The pictures make_tagged_files.py embeds.
std::string FrontCover()
{
    std::string bytes("\xff\xd8\xff\xe0", 4);
    for (int i = 0; i < 3; ++i)
        bytes += "front cover bytes";
    return bytes;
}

std::string BackCover()
{
    // Pictures are compared byte for byte, so both builders must match the script exactly. This
    // one gives 8 + 2 * 16 = 40 bytes, the front cover 4 + 3 * 17 = 55.
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    for (int i = 0; i < 2; ++i)
        bytes += "back cover bytes";
    return bytes;
}

// The text items every richly tagged file gives, in the reader's order.
Items CommonTags(const char* year, const char* artist, const char* artistSort, bool albumSort)
{
    Items items = {
        {"title", "Opening Tune"},
        {"artist", artist},
        {"album artist", "The Examples"},
        {"album", "First Light"},
        {"genre", "Jazz"},
        {"composer", "Cy Writer"},
        {"conductor", "Di Leader"},
        {"style", "Bebop"},
        {"year", year},
        {"compilation", "1"},
        {"replaygain_track_gain", "-6.50 dB"},
        {"replaygain_track_peak", "0.988"},
        {"artist Sort", artistSort},
        {"album artist Sort", "Examples, The"},
    };
    // The lists are compared in order, so this item has to go in ahead of track and disc. The two
    // MP3 files expect it, the FLAC and Ogg files do not.
    if (albumSort)
        items.push_back({"album Sort", "First Light"});
    items.push_back({"track", "3/12"});
    items.push_back({"disc", "1/2"});
    return items;
}

Items Plus(Items items, const Items& more)
{
    items.insert(items.end(), more.begin(), more.end());
    return items;
}

// The table rows use designated initializers, which must name the fields in the order declared
// here, so moving a field means reordering the rows.
struct FormatCase {
    const char* file;
    Items tags;     // text items, in order
    Items pictures; // picture names and bytes, in order
    Items properties;
    uint16_t channels;
    uint32_t sampleRate;
    // 0 for the lossy files, 1 for DSD and 16 for FLAC and WAV; the expected format tag and block
    // size are worked out from it.
    uint16_t bits;
    // Exact for lossless and DSD files; lossy ones lie within the range.
    // The length of an MP3 or M4A is the decoded one, without the encoder
    // delay and padding its gapless marks record (1 s of source here).
    uint32_t bitrateLow, bitrateHigh;
    int64_t lengthLow, lengthHigh;
};

// Gives each test its own client, and with it its own reader program. The optional lets the client
// be made after the base's SetUp and destroyed before the base's TearDown.
class ReadTagsProgram : public SettingsTestBase {
protected:
    void SetUp() override
    {
        SettingsTestBase::SetUp();
        fs::create_directories(DataDir());
        client_.emplace();
        client_->programPath = XStr(READTAGS_PROGRAM, true);
    }
    void TearDown() override
    {
        client_.reset();
        SettingsTestBase::TearDown();
    }

    std::string IndexingErrors() const { return ReadBytes(DataDir() / "MediaIndexingErrors.txt"); }

    std::optional<TagReaderClient> client_;
};

TEST_F(ReadTagsProgram, ReadsTagsPicturesAndPropertiesOfEveryFormat)
{
    const std::string both = "Ann Example\rBo Sample";
    const std::string front = FrontCover();
    const std::string back = BackCover();
    // The number in a name counts the pictures in the order they are read, so the same two covers
    // swap numbers in the ID3 list. A description, where there is one, follows "<subdesc>".
    const Items xiphPictures = {{"_albumart_1_Front Album Cover<subdesc>Scan", front}, {"_albumart_2_Back Album Cover", back}};
    // mutagen stores the back cover's frame first.
    const Items id3Pictures = {{"_albumart_1_Back Album Cover", back}, {"_albumart_2_Front Album Cover<subdesc>Scan", front}};
    const Items id3Extra = {{"COMMENT", "A comment"}, {"ENCODING", "Test Encoder 1.0"}, {"rating", "8"}};
    const Items dsdTags = {{"title", "Deep Tone"}, {"artist", both}, {"track", "2/5"}, {"rating", "2"}};
    const Items dsdPictures = {{"_albumart_1_Back Album Cover<subdesc>Booklet", back}};
    // Equal bounds mean an exact value. WAV has 44100 * 2 * 16 = 1411200 bits a second, expected
    // in whole thousands as 1411000; DSD has 2822400 * 2 * 1 = 5644800. The FLAC and lossy
    // bitrates depend on the encoder, so their ranges are wide.
    const FormatCase cases[] = {
        {.file = "tune.flac",
            .tags = Plus(CommonTags("2001-05-03", both.c_str(), "Example, Ann\rSample, Bo", false), {{"MOOD", "Calm"}, {"rating", "9"}}),
            .pictures = xiphPictures,
            .properties = {{"codec", "FLAC"}, {"encoder", "reference libFLAC 1.4.2 20221022"}},
            .channels = 2, .sampleRate = 44100, .bits = 16,
            .bitrateLow = 1000, .bitrateHigh = 400000, .lengthLow = 1000, .lengthHigh = 1000},
        {.file = "tune-v24.mp3",
            .tags = Plus(CommonTags("2001-05-03", both.c_str(), "Example, Ann", true), id3Extra),
            .pictures = id3Pictures,
            .properties = {{"codec", "MP3"}, {"encoder", "Test Encoder 1.0"}},
            .channels = 2, .sampleRate = 44100, .bits = 0,
            .bitrateLow = 128000, .bitrateHigh = 132000, .lengthLow = 1000, .lengthHigh = 1000},
        // ID3v2.3 has no multi-value frames: mutagen joins the two artists by '/'.
        {.file = "tune-v23.mp3",
            .tags = Plus(CommonTags("2001", "Ann Example/Bo Sample", "Example, Ann", true), id3Extra),
            .pictures = id3Pictures,
            .properties = {{"codec", "MP3"}, {"encoder", "Test Encoder 1.0"}},
            .channels = 2, .sampleRate = 44100, .bits = 0,
            .bitrateLow = 128000, .bitrateHigh = 132000, .lengthLow = 1000, .lengthHigh = 1000},
        {.file = "tune.ogg",
            .tags = Plus(CommonTags("2001-05-03", both.c_str(), "Example, Ann\rSample, Bo", false), {{"MOOD", "Calm"}, {"rating", "9"}}),
            .pictures = xiphPictures,
            .properties = {{"codec", "Vorbis"}, {"encoder", "Xiph.Org libVorbis I 20200704 (Reducing Environment)"}},
            .channels = 2, .sampleRate = 44100, .bits = 0,
            .bitrateLow = 1000, .bitrateHigh = 200000, .lengthLow = 990, .lengthHigh = 1010},
        {.file = "tune.m4a",
            .tags = {{"title", "Opening Tune"}, {"artist", both}, {"album artist", "The Examples"}, {"album", "First Light"},
                {"genre", "Jazz"}, {"composer", "Cy Writer"}, {"conductor", "Di Leader"}, {"year", "2001-05-03"},
                {"compilation", "1"}, {"replaygain_track_gain", "-6.50 dB"}, {"artist Sort", "Example, Ann"},
                {"track", "3/12"}, {"disc", "1/2"}, {"ENCODEDBY", "Test Encoder 1.0"}},
            .pictures = {{"_albumart_1", front}, {"_albumart_2", back}},
            .properties = {{"codec", "AAC"}, {"encoder", "Test Encoder 1.0"}},
            .channels = 2, .sampleRate = 44100, .bits = 0,
            .bitrateLow = 100000, .bitrateHigh = 160000, .lengthLow = 1000, .lengthHigh = 1000},
        {.file = "tune.wav",
            .tags = {{"title", "Opening Tune"}, {"artist", both}, {"track", "7"}},
            .pictures = {{"_albumart_1_Front Album Cover", front}},
            .properties = {{"codec", "PCM"}},
            .channels = 2, .sampleRate = 44100, .bits = 16,
            .bitrateLow = 1411000, .bitrateHigh = 1411000, .lengthLow = 1000, .lengthHigh = 1000},
        {.file = "tone.dsf", .tags = dsdTags, .pictures = dsdPictures, .properties = {{"codec", "DSD"}},
            .channels = 2, .sampleRate = 2822400, .bits = 1,
            .bitrateLow = 5644800, .bitrateHigh = 5644800, .lengthLow = 1000, .lengthHigh = 1000},
        {.file = "tone.dff", .tags = dsdTags, .pictures = dsdPictures, .properties = {{"codec", "DSD"}},
            .channels = 2, .sampleRate = 2822400, .bits = 1,
            .bitrateLow = 5644800, .bitrateHigh = 5644800, .lengthLow = 500, .lengthHigh = 500},
    };

    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = TaggedFiles() / c.file;
        XTagList tags;
        XTagList properties;
        AudioInfo info{};

        // The checks below mean nothing after a failed read, so a failure ends the test and the
        // remaining formats are not tried.
        ASSERT_TRUE(client_->ReadFile(PathText(path), tags, properties, info));

        Items texts;
        Items pictures;
        Items propertyItems;
        Items none;
        SplitItems(tags, texts, pictures);
        SplitItems(properties, propertyItems, none);
        EXPECT_EQ(c.tags, texts) << Show(texts);
        EXPECT_EQ(c.pictures, pictures);
        EXPECT_EQ(c.properties, propertyItems) << Show(propertyItems);
        // The braces copy the field into a value of the named type and refuse a narrowing
        // conversion, so a field that grew wider would stop the build here instead of being cut.
        EXPECT_EQ(c.channels, uint16_t{info.channels});
        EXPECT_EQ(c.sampleRate, uint32_t{info.samplesPerSec});
        EXPECT_EQ(c.bits, uint16_t{info.bitsPerSample});
        // The 16-bit rows expect format tag 1 and 2 * 16 / 8 = 4 bytes a block; the lossy rows
        // with 0 bits and the DSD rows with 1 bit expect 0 for both.
        EXPECT_EQ(c.bits > 1 ? 1 : 0, uint16_t{info.formatTag});
        EXPECT_EQ(c.bits > 1 ? c.channels * c.bits / 8 : 0, uint16_t{info.blockAlign});
        EXPECT_GE(uint32_t{info.bitrate}, c.bitrateLow);
        EXPECT_LE(uint32_t{info.bitrate}, c.bitrateHigh);
        EXPECT_GE(int64_t{info.lengthMs}, c.lengthLow);
        EXPECT_LE(int64_t{info.lengthMs}, c.lengthHigh);
        EXPECT_EQ(fs::file_size(path), uint64_t{info.fileSize});
    }
    // One program read them all.
    EXPECT_FALSE(client_->newFileEventName.IsEmpty());
    // No read failed, so the error record must not exist, not even as an empty file.
    EXPECT_FALSE(fs::exists(DataDir() / "MediaIndexingErrors.txt"));
}

TEST_F(ReadTagsProgram, RefusesWhatIsNoAudioFileAndGoesOn)
{
    const fs::path folder = Root() / "files";
    fs::create_directories(folder);
    const std::string flac = ReadBytes(TaggedFiles() / "tune.flac");
    // The name says FLAC but the bytes do not, and the expected message is that of an unknown
    // format. The cut file keeps the real first 200 bytes, so it is recognised as FLAC and fails
    // later, with another message.
    WriteBytes(folder / "noise.flac", std::string(3000, '\x42'));
    WriteBytes(folder / "cut.flac", flac.substr(0, 200));
    // An ordinary open of a FIFO for reading waits until a writer comes, and none does here, so
    // the reader has to refuse it or this test would hang.
    ASSERT_EQ(0, ::mkfifo((folder / "pipe.mp3").c_str(), 0600));
    fs::create_directories(folder / "folder.flac");
    // A name that is not UTF-8 and one that is, both read through the request.
    const fs::path odd = folder / std::string("\xe9t\xe9 \xce\xbb.flac");
    WriteBytes(odd, flac);
    struct Case {
        const char* name;
        fs::path path;
        bool read;
        const char* logged; // a line of the error record
    };
    const Case cases[] = {
        {"random bytes", folder / "noise.flac", false, "Not an audio file of a known format."},
        {"cut short", folder / "cut.flac", false, "Not a readable FLAC file."},
        {"a FIFO", folder / "pipe.mp3", false, "Error opening file: (errno:22)"},
        {"a folder", folder / "folder.flac", false, "Error opening file: (errno:22)"},
        {"missing", folder / "gone.flac", false, "Error opening file: (errno:2)"},
        {"an odd name", odd, true, ""},
    };
    XTagList tags;
    XTagList properties;
    AudioInfo info{};
    // A good read first, so that the reader is running and its process id is known before the
    // first refusal.
    ASSERT_TRUE(client_->ReadFile(PathText(TaggedFiles() / "tune.wav"), tags, properties, info));
    const pid_t reader = client_->process.Pid();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const bool read = client_->ReadFile(PathText(c.path), tags, properties, info);

        EXPECT_EQ(c.read, read);
        if (!c.read) {
            // The record grows with each failure, so it is read again for each case. The newline
            // after the path makes the whole path match, not just its beginning. These two
            // searches do not tie the message to its file; the next test does that.
            const std::string errors = IndexingErrors();
            EXPECT_NE(std::string::npos, errors.find("Problem file: " + c.path.string() + "\n")) << errors;
            EXPECT_NE(std::string::npos, errors.find(std::string(c.logged) + "\n")) << errors;
        } else {
            EXPECT_EQ("Opening Tune", tags.GetValue(u"title").ToUtf8());
        }
        // The same process id means that a refused file neither ended the program nor made the
        // client start another.
        EXPECT_EQ(reader, client_->process.Pid()) << "the program keeps running";
    }
}

// Guards against messages carried over from one file to the next. The noise file comes first
// because its message differs from that of the cut files, so it would show up in their records if
// it were kept. The good file in between covers a failure after a success.
TEST_F(ReadTagsProgram, EachFailedFileIsRecordedWithItsOwnLinesOnly)
{
    const fs::path folder = Root() / "files";
    fs::create_directories(folder);
    const std::string flac = ReadBytes(TaggedFiles() / "tune.flac");
    WriteBytes(folder / "noise.flac", std::string(3000, '\x42'));
    WriteBytes(folder / "cut.flac", flac.substr(0, 200));
    WriteBytes(folder / "cut again.flac", flac.substr(0, 300));
    // Failures after a failure and after a file that was read, in one program.
    const std::vector<std::pair<fs::path, bool>> files = {
        {folder / "noise.flac", false},
        {folder / "cut.flac", false},
        {TaggedFiles() / "tune.flac", true},
        {folder / "cut again.flac", false},
    };
    XTagList tags;
    XTagList properties;
    AudioInfo info{};

    for (const auto& [path, readable] : files)
        EXPECT_EQ(readable, client_->ReadFile(PathText(path), tags, properties, info)) << path;

    // The record of each failed file, up to the next record.
    const std::string errors = IndexingErrors();
    const auto record = [&errors](const fs::path& path) {
        // Searching from start + 1 skips this record's own heading. For the last record find gives
        // npos, and the count, still far larger than the text, makes substr run to the end. A file
        // without a record gives an empty string, which fails the searches for its message below.
        const size_t start = errors.find("Problem file: " + path.string() + "\n");
        if (start == std::string::npos)
            return std::string();
        return errors.substr(start, errors.find("Problem file: ", start + 1) - start);
    };
    EXPECT_NE(std::string::npos, record(folder / "noise.flac").find("Not an audio file of a known format.\n"));
    for (const char* cut : {"cut.flac", "cut again.flac"}) {
        SCOPED_TRACE(cut);
        const std::string lines = record(folder / cut);
        EXPECT_NE(std::string::npos, lines.find("Not a readable FLAC file.\n")) << lines;
        EXPECT_EQ(std::string::npos, lines.find("Not an audio file")) << "an earlier file's line: " << lines;
    }
    // A file that was read leaves no record at all, even between two that failed.
    EXPECT_EQ(std::string::npos, errors.find("Problem file: " + (TaggedFiles() / "tune.flac").string()));
}

} // namespace
