// The MyEID model's personalisation commands, APDU by APDU: what each
// answers, in order, on one card; malformed commands get a status word and
// change nothing. What OpenSC makes of them is the OpenscInterop tests'.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/cardsim/key_card_model.h"
#include "testing/der_bytes.h"

namespace vesk::cardsim {
namespace {

using testing::der_bytes::hex;

// One APDU of the script; `what` becomes the failure message, since the loop itself cannot tell
// which command went wrong.
struct Step {
    const char* what;
    const char* apdu;
    std::uint16_t sw;
};

// All steps run on one model, so each depends on what the earlier ones left: the selected file,
// the files created, the PINs stored. The second CREATE of 4402 answers 6A89 only because the
// first well-formed one succeeded, and that one succeeds only if the three malformed ones before
// it left no file behind. Moving or dropping a step changes what later steps must answer.
TEST(MyEidModelTest, PersonalisationCommandsAnswerInOrder) {
    ModelOptions options;
    options.bits = 1024;
    auto model = make_myeid_model(options);
    ASSERT_TRUE(model);
    // Sizes to keep in step when editing: 80 02 00 10 makes 4402 a file of 16 bytes, so two bytes
    // at offset 0 fit while two at 0F would end at 17. For key files, 81 02 holds the size in
    // bits, 03 E8 for 1000 and 04 00 for 1024. The accepted PUT DATA carries 19 bytes: two codes
    // of 8, then 03 0A 00. After the short Le, 6C14 names the right length, 14 hex or 20 bytes,
    // which the next step asks for.
    const std::vector<Step> steps = {
        {"VERIFY unpadded", "00 20 00 01 04 31 32 33 34", kSwOk},
        {"VERIFY of 9 bytes", "00 20 00 01 09 31 32 33 34 FF FF FF FF FF", kSwWrongLength},
        {"VERIFY padded with FF", "00 20 00 01 08 31 32 33 34 FF FF FF FF", kSwOk},
        {"SELECT DF 5015", "00 A4 08 0C 02 50 15", kSwOk},
        {"CREATE without FCP", "00 E0 00 00 02 80 00", kSwWrongData},
        {"CREATE with a bad length", "00 E0 00 00 06 62 07 83 02 44 02", kSwWrongData},
        {"CREATE without identifier", "00 E0 00 00 06 62 04 80 02 00 10", kSwWrongData},
        {"CREATE EF 4402", "00 E0 00 00 12 62 10 80 02 00 10 82 01 01 83 02 44 02 86 03 01 3F FF", kSwOk},
        {"UPDATE the new EF", "00 D6 00 00 02 AB CD", kSwOk},
        {"UPDATE past its end", "00 D6 00 0F 02 AB CD", kSwWrongOffset},
        {"SELECT DF 5015 again", "00 A4 08 0C 02 50 15", kSwOk},
        {"CREATE EF 4402 twice", "00 E0 00 00 12 62 10 80 02 00 10 82 01 01 83 02 44 02 86 03 01 3F FF", 0x6A89},
        {"CREATE an RSA key file of 1000 bits", "00 E0 00 00 12 62 10 81 02 03 E8 82 01 11 83 02 4B 03 86 03 11 11 FF",
         kSwWrongData},
        {"CREATE key file 4B03", "00 E0 00 00 12 62 10 81 02 04 00 82 01 11 83 02 4B 03 86 03 11 11 FF", kSwOk},
        {"GENERATE with another exponent", "00 46 00 00 07 30 05 81 03 01 00 03", kSwWrongData},
        {"GENERATE", "00 46 00 00 07 30 05 81 03 01 00 01", kSwOk},
        {"MSE on the new key", "00 22 41 B6 0A 80 01 00 81 02 4B 03 84 01 00", kSwOk},
        {"MSE with algorithm 05", "00 22 41 B8 0A 80 01 05 81 02 4B 03 84 01 00", kSwWrongData},
        {"SELECT EF 4402", "00 A4 08 0C 04 50 15 44 02", kSwOk},
        {"GENERATE in a plain EF", "00 46 00 00 07 30 05 81 03 01 00 01", kSwConditionsNotSatisfied},
        {"DELETE with a bad length", "00 E4 00 00 01 44", kSwWrongLength},
        {"DELETE the current EF", "00 E4 00 00", kSwOk},
        {"SELECT the deleted EF", "00 A4 08 0C 04 50 15 44 02", kSwFileNotFound},
        {"DELETE a missing child", "00 E4 00 00 02 44 02", kSwFileNotFound},
        {"DELETE key file 4B03 by name", "00 E4 00 00 02 4B 03", kSwOk},
        {"MSE on the deleted key", "00 22 41 B6 0A 80 01 00 81 02 4B 03 84 01 00", kSwReferenceNotFound},
        {"SELECT DF 5015", "00 A4 08 0C 02 50 15", kSwOk},
        {"DELETE the application", "00 E4 00 00", kSwConditionsNotSatisfied},
        {"PUT DATA too short", "00 DA 01 03 10 31 32 33 34 35 36 37 38 31 32 33 34 35 36 37 38", kSwWrongLength},
        {"PUT DATA with no tries", "00 DA 01 03 12 31 32 33 34 35 36 37 38 38 37 36 35 34 33 32 31 00 0A",
         kSwWrongData},
        {"PUT DATA PIN 3", "00 DA 01 03 13 31 32 33 34 35 36 37 38 38 37 36 35 34 33 32 31 03 0A 00", kSwOk},
        {"PUT DATA PIN 15", "00 DA 01 0F 13 31 32 33 34 35 36 37 38 38 37 36 35 34 33 32 31 03 0A 00",
         kSwWrongP1P2},
        {"VERIFY PIN 3", "00 20 00 03 08 31 32 33 34 35 36 37 38", kSwOk},
        {"ACTIVATE the application", "00 44 04 00 0C A0 00 00 00 63 50 4B 43 53 2D 31 35", kSwOk},
        {"ACTIVATE an unknown application", "00 44 04 00 03 A0 00 01", kSwFileNotFound},
        {"GET DATA card information, short Le", "00 CA 01 A0 10", 0x6C14},
        {"GET DATA card information", "00 CA 01 A0 14", kSwOk},
    };
    // A mismatch is reported and the run goes on, so one early failure can make later steps fail
    // too; the first one reported is the one to look at.
    for (const Step& s : steps) {
        const Bytes r = model->transmit(hex(s.apdu));
        EXPECT_EQ(status_of(r), s.sw) << s.what;
    }
    // These are the bytes 03 and 0A of the accepted PUT DATA for PIN 3; the correct VERIFY after
    // it used up no try.
    EXPECT_EQ(model->pin(3)->tries_left(), 3);
    EXPECT_EQ(model->pin(3)->unblock_tries_left(), 10);
}

} // namespace
} // namespace vesk::cardsim
