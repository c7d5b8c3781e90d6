// Every card and credentials interface that crosses processes, slot by slot
// against the descriptor libvesk registers when it loads: the virtual slot of
// each C++ method is its descriptor place plus 3, the wire names agree and so
// do the parameter counts. The driver side of the card server follows the
// client methods at slot 13.
#include <gtest/gtest.h>

#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/scom/scom.h"
#include "testing/contracts.h"

namespace vesk {
namespace {

using testing::slot_of;

#define SLOT VESK_SLOT

TEST(CardContractsTest, EverySlotMatchesItsRegisteredDescriptor) {
    testing::expect_contracts_match({
        {"ICardCardServer", ICardCardServer::iid, {
            SLOT(ICardCardServer, connect_manager, "connect_manager"),
            SLOT(ICardCardServer, disconnect_manager, "disconnect_manager"),
            SLOT(ICardCardServer, get_reader_count, "get_reader_count"),
            SLOT(ICardCardServer, list_readers, "list_readers"),
            SLOT(ICardCardServer, open_reader, "open_reader"),
            SLOT(ICardCardServer, open_reader_excl, "open_reader_excl"),
            SLOT(ICardCardServer, open_reader_with_card, "open_reader_with_card"),
            SLOT(ICardCardServer, refresh_readers, "refresh_readers"),
            SLOT(ICardCardServer, stop_readers, "stop_readers"),
            SLOT(ICardCardServer, start_readers, "start_readers"),
        }},
        {"ICardCallback", ICardCallback::iid, {
            SLOT(ICardCallback, reader_in, "reader_in"),
            SLOT(ICardCallback, reader_out, "reader_out"),
            SLOT(ICardCallback, reader_event, "reader_event"),
            SLOT(ICardCallback, card_in, "card_in"),
            SLOT(ICardCallback, card_out, "card_out"),
        }},
        {"ICardReader", ICardReader::iid, {
            SLOT(ICardReader, reader_type, "reader_type"),
            SLOT(ICardReader, get_name, "get_name"),
            SLOT(ICardReader, card_present, "card_present"),
            SLOT(ICardReader, open_card, "open_card"),
            SLOT(ICardReader, get_server, "get_server"),
            SLOT(ICardReader, driver_name, "driver_name"),
            SLOT(ICardReader, locked, "locked"),
            SLOT(ICardReader, get_info, "get_info"),
        }},
        {"ICardCard", ICardCard::iid, {
            SLOT(ICardCard, get_in_reader, "get_in_reader"),
            SLOT(ICardCard, get_card_name, "get_card_name"),
            SLOT(ICardCard, get_card_life_cycle, "get_card_life_cycle"),
            SLOT(ICardCard, get_card_status, "get_card_status"),
            SLOT(ICardCard, present, "present"),
            SLOT(ICardCard, get_reader, "get_reader"),
            SLOT(ICardCard, get_card_number, "get_card_number"),
            SLOT(ICardCard, identify, "identify"),
            SLOT(ICardCard, pin_remain, "pin_remain"),
            SLOT(ICardCard, pin_unblock_remain, "pin_unblock_remain"),
            SLOT(ICardCard, pin_needed, "pin_needed"),
            SLOT(ICardCard, pin_needed_ex, "pin_needed_ex"),
            SLOT(ICardCard, pin_length, "pin_length"),
            SLOT(ICardCard, pin_files, "pin_files"),
            SLOT(ICardCard, pin_change_status, "pin_change_status"),
            SLOT(ICardCard, pin_change_date, "pin_change_date"),
            SLOT(ICardCard, verify_pin, "verify_pin"),
            SLOT(ICardCard, change_pin, "change_pin"),
            SLOT(ICardCard, unblock_pin, "unblock_pin"),
            SLOT(ICardCard, create_object, "create_object"),
            SLOT(ICardCard, add_object, "add_object"),
            SLOT(ICardCard, delete_object, "delete_object"),
            SLOT(ICardCard, write, "write"),
            SLOT(ICardCard, get_card_issuer, "write"),
            SLOT(ICardCard, get_card_device, "get_card_device"),
            SLOT(ICardCard, read_nadrix_file, "read_nadrix_file"),
            SLOT(ICardCard, read_encrypted_pin, "read_encrypted_pin"),
            SLOT(ICardCard, read_mothercard_publickey, "read_mothercard_publickey"),
            SLOT(ICardCard, set_pin_change_status, "set_pin_change_status"),
            SLOT(ICardCard, verify_pin_pinpad, "verify_pin_pinpad"),
        }},
        {"ISecCredentialExternalAuth", ISecCredentialExternalAuth::iid, {
            SLOT(ISecCredentialExternalAuth, query, "query "),
            SLOT(ISecCredentialExternalAuth, external_auth, "external_auth"),
        }},
        {"ISecCredentials", ISecCredentials::iid, {
            SLOT(ISecCredentials, get_id, "get_id"),
            SLOT(ISecCredentials, get_type, "get_type"),
            SLOT(ISecCredentials, lookup, "lookup"),
            SLOT(ISecCredentials, list_objects_old, "list_objects_old"),
            SLOT(ISecCredentials, export_, "export"),
            SLOT(ISecCredentials, import_, "import"),
            SLOT(ISecCredentials, register_object, "register_object"),
            SLOT(ISecCredentials, unregister_object, "unregister_object"),
            SLOT(ISecCredentials, register_provider, "register_provider"),
            SLOT(ISecCredentials, unregister_provider, "unregister_provider"),
            SLOT(ISecCredentials, load_provider, "load_provider"),
            SLOT(ISecCredentials, list_providers, "list_providers"),
            SLOT(ISecCredentials, lookup_provider, "lookup_provider"),
            SLOT(ISecCredentials, list_objects, "list_objects"),
        }},
    });
}

TEST(CardContractsTest, TheDriverSideFollowsTheClientMethodsOfTheSameObject) {
    const std::size_t driver[] = {slot_of(&ICardCardServerEx::add_reader), slot_of(&ICardCardServerEx::remove_reader),
                                  slot_of(&ICardCardServerEx::reader_event), slot_of(&ICardCardServerEx::card_in),
                                  slot_of(&ICardCardServerEx::card_out)};
    for (std::size_t i = 0; i < std::size(driver); ++i) EXPECT_EQ(driver[i], 13 + i);
    // Neither the driver side nor the drivers and devices are reachable over sCom.
    for (const IID& id : {ICardCardServerEx::iid, ICardReaderDriver::iid, ICardReaderDevice::iid,
                          ISecCredentialProvider::iid, ISecRemotePrivateKey::iid}) {
        const sComInterfaceDesc* d = nullptr;
        EXPECT_NE(sComLookupType(&id, &d), 0u);
    }
    EXPECT_EQ(slot_of(&ICardReaderDevice::get_info), 15u);
    EXPECT_EQ(slot_of(&ICardReaderDriver::refresh), 3u);
    EXPECT_EQ(slot_of(&ISecCredentialProvider::process_pacs), 6u);
}

} // namespace
} // namespace vesk
