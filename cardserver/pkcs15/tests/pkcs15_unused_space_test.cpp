// Unused space over the simulator: records made by openssl, read from
// EF.UnusedSpace, handed out, given back and merged with paths brought to
// one form relative to the application, written back padded with the card's
// erased byte, and the 16-bit limits of index and length.
#include <cstdio>

#include "cardserver/pkcs15/tests/pkcs15_card_fixture.h"
#include "cardserver/pkcs15/unused_space.h"
#include "cardserver/pkcs15/asn1/values.h"

namespace vesk::pkcs15_test {
namespace {

// One UnusedSpace record; `read_rule` adds a rule granting read under PIN 01.
Bytes record(const std::string& path_hex, unsigned index, unsigned length, bool read_rule = false) {
    std::string conf = "asn1=SEQUENCE:us\n[us]\npath=SEQUENCE:p\n";
    // Has to be appended before the [p] header below, because a line added after that header would
    // belong to section p and not to the record.
    if (read_rule) conf += "rules=SEQUENCE:rules\n";
    // The length carries context tag 0 in place of the INTEGER tag: 50 is encoded as 80 01 32, and
    // 150 as 80 02 00 96 because the leading zero keeps it positive.
    conf += "[p]\npath=FORMAT:HEX,OCTETSTRING:" + path_hex + "\nindex=INTEGER:" + std::to_string(index) +
            "\nlength=IMPLICIT:0,INTEGER:" + std::to_string(length) + "\n";
    if (read_rule)
        conf += "[rules]\nr1=SEQUENCE:rule\n[rule]\nmode=FORMAT:BITLIST,BITSTRING:0\ncond=FORMAT:HEX,OCTETSTRING:01\n";
    return openssl_der(conf);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The defaulted comparison lets whole vectors of ranges be compared in one EXPECT_EQ, order
// included.
struct Range {
    unsigned index, length;
    bool operator==(const Range&) const = default;
};

// ReadFile and Write run under the card lock taken in the helpers here; the tests call
// FindUnusedSpace and AddUnusedSpace directly, without it.
class Pkcs15UnusedSpaceTest : public Pkcs15CardFixture {
protected:
    // EF.UnusedSpace holding `content`, read into a new CUnusedSpace.
    std::uint32_t load(const Bytes& content) {
        file_ = &ef(0x5033, content);
        space_ = std::make_unique<CUnusedSpace>(buf({0x50, 0x33}), &card());
        Pkcs15Card::Lock lock(card());
        return space_->ReadFile();
    }
    // Lists the blocks in the order of m_blocks, emptied ones included. Paths are left out, so a
    // test that cares about the file has to check it separately.
    std::vector<Range> ranges() const {
        std::vector<Range> out;
        for (auto& b : space_->m_blocks)
            out.push_back({pkcs15::integer_ulong(b->m_path.m_index), pkcs15::integer_ulong(b->m_path.m_length)});
        return out;
    }
    std::uint32_t write() {
        Pkcs15Card::Lock lock(card());
        return space_->Write();
    }

    // Set anew by each load; don't use it between app_->children.clear() and the next load.
    cardsim::FileNode* file_ = nullptr;
    std::unique_ptr<CUnusedSpace> space_;
};

TEST_F(Pkcs15UnusedSpaceTest, GivingBackMergesNeighboursAndTheWritePadsWithTheErasedByte) {
    for (std::uint8_t erased : {0x00, 0xFF}) {
        SCOPED_TRACE(int(erased));
        // Drops the previous round's files before load makes 5033 again.
        app_->children.clear();
        card().m_erasedIsFF = erased == 0xFF;
        const Bytes original = cat({record("50154401", 100, 50), record("50154401", 150, 30)});
        ASSERT_EQ(load(original), 0u);
        // 44 01 is the same file as 50 15 44 01.
        ASSERT_EQ(space_->AddUnusedSpace(buf({0x44, 0x01}), 180, 20), 0u);
        // 100+50 meets 150, 150+30 meets 180 and 180+20 ends at 200, so one stretch of 100
        // remains. The two blocks merged into it stay in the list as {0, 0}.
        EXPECT_EQ(ranges(), (std::vector<Range>{{100, 100}, {0, 0}, {0, 0}}));
        ASSERT_EQ(write(), 0u);
        Bytes expected = record("50154401", 100, 100);
        // The emptied blocks produce no records, and the file keeps its size: the bytes the second
        // record used to occupy must now hold the erased byte.
        expected.resize(original.size(), erased);
        EXPECT_EQ(file_->content, expected);
    }
}

TEST_F(Pkcs15UnusedSpaceTest, PathsCompareRelativeToTheApplication) {
    // The loaded stretch covers 200 to 209 and the one given back starts at 210, so they always
    // touch and the path alone decides whether they become {200, 15}.
    const struct {
        const char* what;
        Bytes given;
        std::vector<Range> after;
    } cases[] = {
        {"the short form", {0x44, 0x01}, {{200, 15}, {0, 0}}},
        {"from the master file", {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01}, {{200, 15}, {0, 0}}},
        {"another application", {0x50, 0x16, 0x44, 0x01}, {{200, 10}, {210, 5}}},
        {"another file", {0x44, 0x02}, {{200, 10}, {210, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app_->children.clear();
        ASSERT_EQ(load(record("50154401", 200, 10)), 0u);
        ASSERT_EQ(space_->AddUnusedSpace(buf(c.given), 210, 5), 0u);
        EXPECT_EQ(ranges(), c.after);
    }
    // 50 15 44 01 and 50 16 44 01 never merge, in either direction.
    app_->children.clear();
    ASSERT_EQ(load(record("50164401", 200, 10)), 0u);
    ASSERT_EQ(space_->AddUnusedSpace(buf({0x50, 0x15, 0x44, 0x01}), 210, 5), 0u);
    EXPECT_EQ(ranges(), (std::vector<Range>{{200, 10}, {210, 5}}));
}

TEST_F(Pkcs15UnusedSpaceTest, FindingSpace) {
    // Each case asks for 10 bytes, taken from the front of a stretch: {60, 40} yields index 60 and
    // leaves {70, 30}. A stretch used up keeps its advanced index, {18, 0}, unlike the {0, 0} left
    // by merging. In the last case 65530+100 is 65630, above 65535; loading accepts such a record
    // and only the search refuses it.
    const struct {
        const char* what;
        Bytes content;
        Bytes path; // asked for
        std::int32_t flags;
        std::uint32_t rc;
        unsigned index;
        // An empty path is filled with the record's full path, while a path given by the caller
        // comes back in the form it was passed.
        Bytes path_after;
        std::vector<Range> after;
    } cases[] = {
        {"no path: the first that fits",
         cat({record("50154401", 0, 5), record("50154402", 60, 40)}), {}, 0, 0, 60, {0x50, 0x15, 0x44, 0x02},
         {{0, 5}, {70, 30}}},
        {"a path picks its file", cat({record("50154401", 0, 40), record("50154402", 60, 40)}), {0x44, 0x02}, 0, 0,
         60, {0x44, 0x02}, {{0, 40}, {70, 30}}},
        {"exactly the size leaves an empty stretch", record("50154401", 8, 10), {}, 0, 0, 8,
         {0x50, 0x15, 0x44, 0x01}, {{18, 0}}},
        {"nothing fits", record("50154401", 0, 9), {}, 0, E_CARD_ERROR, 0, {}, {{0, 9}}},
        {"a read rule under a PIN is skipped when asked", record("50154401", 0, 40, true), {}, 1, E_CARD_ERROR, 0, {},
         {{0, 40}}},
        {"and taken otherwise", record("50154401", 0, 40, true), {}, 0, 0, 0, {0x50, 0x15, 0x44, 0x01}, {{10, 30}}},
        {"a stretch ending past 16 bits", record("50154401", 65530, 100), {}, 0, E_INVALID_PARAMETER, 0, {},
         {{65530, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app_->children.clear();
        ASSERT_EQ(load(c.content), 0u);
        Buffer path = buf(c.path);
        // A start value that no case expects, so a failed search is seen to set the index to 0 and
        // not merely leave it alone.
        std::uint16_t index = 77;
        EXPECT_EQ(space_->FindUnusedSpace(&path, 10, &index, c.flags), c.rc);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(bytes(path), c.rc ? c.path : c.path_after);
        EXPECT_EQ(ranges(), c.after);
        // Only a successful search changes the list, so only then may it be marked for writing.
        EXPECT_EQ(space_->m_dirty, c.rc ? 0 : 1);
    }
}

TEST_F(Pkcs15UnusedSpaceTest, FilesWithoutRecordsAreDataErrors) {
    // Reading doesn't skip leading filler: the first content has a SEQUENCE tag, 30, after two FF
    // bytes and still counts as holding no records.
    const Bytes cases[] = {{0xFF, 0xFF, 0x30, 0x00}, {0x00, 0x30}, {}};
    for (const auto& c : cases) {
        app_->children.clear();
        EXPECT_EQ(load(c), E_DATA_ERROR);
        EXPECT_TRUE(space_->m_blocks.empty());
    }
    // Records end at the first byte that starts none.
    app_->children.clear();
    Bytes padded = cat({record("50154401", 0, 9), Bytes(6, 0xFF)});
    ASSERT_EQ(load(padded), 0u);
    EXPECT_EQ(ranges(), (std::vector<Range>{{0, 9}}));
    // The high-water mark is the offset just past the last record, so the six filler bytes aren't
    // counted.
    EXPECT_EQ(space_->m_highWater, padded.size() - 6);
}

TEST_F(Pkcs15UnusedSpaceTest, StretchesBeyondSixteenBitsAreRefused) {
    ASSERT_EQ(load(record("50154401", 0, 9)), 0u);
    // The first case has fields that each fit, but 65530+10 is 65540; the other two have an index
    // or a length that is itself one above 65535.
    const struct {
        unsigned index, length;
    } cases[] = {{65530, 10}, {65536, 1}, {0, 65536}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(space_->AddUnusedSpace(buf({0x44, 0x01}), c.index, c.length), E_INVALID_PARAMETER);
    }
    EXPECT_EQ(ranges(), (std::vector<Range>{{0, 9}}));
}

TEST_F(Pkcs15UnusedSpaceTest, AnUnchangedListIsNotWritten) {
    const Bytes content = record("50154401", 0, 9);
    ASSERT_EQ(load(content), 0u);
    // Leaves only the commands of the write below in the log; D6 is UPDATE BINARY.
    model_->log().clear();
    ASSERT_EQ(write(), 0u);
    EXPECT_TRUE(sent(0xD6).empty());
}

TEST_F(Pkcs15UnusedSpaceTest, DeletingACardObjectGivesItsStretchBack) {
    ASSERT_EQ(load(record("50154401", 100, 50)), 0u);
    // Delete returns the stretch to the card's own list, so the list is lent to the card here.
    // Until it is moved back below, space_ is null and ranges() and write() can't be used.
    card().m_unusedSpace = std::move(space_);
    CPKCS15Object entry;
    CCardObject* obj =
        card().add_card_object(buf({0x50, 0x15, 0x44, 0x01}), true, 150, 30, buf({0x01}), kRoleCertificate, {}, &entry);
    ASSERT_EQ(obj->Delete(), 0u);
    EXPECT_EQ(obj->m_deleted, 1);
    EXPECT_TRUE(entry.IsModified());
    EXPECT_EQ(entry.m_deleted, 1);
    space_ = std::move(card().m_unusedSpace);
    // The object's 150 to 179 follows directly on 100+50, giving {100, 80}, and the block added
    // for it remains as {0, 0}.
    EXPECT_EQ(ranges(), (std::vector<Range>{{100, 80}, {0, 0}}));
}

} // namespace
} // namespace vesk::pkcs15_test
