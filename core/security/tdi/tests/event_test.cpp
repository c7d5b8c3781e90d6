// The driver's event record, CEvent's fields and text, the error texts of
// the connections, and the numbers of the driver protocol.
#include <gtest/gtest.h>

#include "core/security/tdi/connection.h"
#include "core/security/tdi/device.h"
#include "core/security/tdi/event.h"
#include "core/security/tdi/tests/tdi_fakes.h"
#include "core/security/tls/alert_names.h"

namespace vesk::tdi::test {
namespace {

sComMember<CEvent> event_of(const TdiEventRecord& r) { return sComMember<CEvent>::adopt(new CEvent(r)); }

TEST(TdiEventTest, AShortRecordIsRefusedAndAFullOneDecodesEveryField) {
    TdiEventRecord r = record(3, 1, 77, 1234, 0x22);
    r.session = 5;
    r.thread_id = 99;
    r.address = 0xC0A80001;
    r.port = 8443;
    const auto bytes = record_bytes(r);
    EXPECT_FALSE(decode_event_record({bytes.data(), bytes.size() - 1}));
    const auto d = decode_event_record(bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->event, 3u);
    EXPECT_EQ(d->context, 77u);
    EXPECT_EQ(d->session, 5u);
    EXPECT_EQ(d->pid, 1234u);
    EXPECT_EQ(d->thread_id, 99u);
    EXPECT_EQ(d->error_code, 0x22u);
    EXPECT_EQ(d->address, 0xC0A80001u);
    EXPECT_EQ(d->port, 8443);
    // Address fields travel in network byte order, the rest little-endian.
    EXPECT_EQ(bytes[24], 0xC0);
    EXPECT_EQ(bytes[27], 0x01);
    EXPECT_EQ(bytes[28], 8443 >> 8);
    EXPECT_EQ(bytes[8], 77);
}

TEST(TdiEventTest, TextsEndWithinTheirTwoHundredTwentyBytes) {
    TdiEventRecord r = record(6, 4, 1);
    r.variant.fill('A'); // no terminating zero anywhere
    auto e = event_of(r);
    EXPECT_EQ(e->get_error_message(), std::string(220, 'A'));
    r.event = 12;
    EXPECT_EQ(event_of(r)->get_host_name(), std::string(220, 'A'));
}

TEST(TdiEventTest, FieldsFollowTheProtocol) {
    // TLS: the count available and, for alerts, level, alert and data.
    TdiEventRecord t = record(32, 2, 1);
    t.variant[0] = 0x10;
    t.variant[4] = 0xAB;
    t.variant[184 - 36] = 2;
    t.variant[185 - 36] = 40;
    auto e = event_of(t);
    EXPECT_EQ(e->get_available(), 0x10u);
    EXPECT_EQ(e->get_alert_level(), 2);
    EXPECT_EQ(e->get_alert(), 40);
    EXPECT_EQ(e->get_data()[0], 0xAB);
    EXPECT_EQ(e->get_error_message(), "");
    // Remote logon: the text, and the channel's address for events 10, 11.
    TdiEventRecord l = record(10, 4, 1, 0, 0, "gone");
    auto f = event_of(l);
    EXPECT_EQ(f->get_error_message(), "gone");
    EXPECT_EQ(f->get_port(), 443);
    EXPECT_EQ(f->get_address(), 0x0A000001u);
    EXPECT_EQ(f->get_available(), 0u);
    EXPECT_EQ(event_of(record(3, 4, 1))->get_port(), 0);
}

TEST(TdiEventTest, ToStringNamesTheEventAndItsDetails) {
    TdiEventRecord t = record(32, 1, 1, 0, 5);
    t.variant[0] = 3;
    t.variant[184 - 36] = 2;
    t.variant[185 - 36] = 40;
    EXPECT_EQ(event_of(t)->to_string(), "TLS_EVENT_RECV_ALERT error_code=5 available=3 alert_level = " +
                                             tls_alert_level_name(2) + " alert = " + tls_alert_name(40));
    EXPECT_EQ(event_of(record(6, 4, 1, 0, 0, "no"))->to_string(), "RL_EVENT_ERR_MSG_TOKEN error_msg=\"no\"");
    EXPECT_EQ(event_of(record(12, 1, 1, 0, 0, "host"))->to_string(), "12");
    EXPECT_EQ(event_name(35), "35");
    EXPECT_EQ(event_name(9), "RL_EVENT_REFRESH");
}

TEST(TdiEventTest, ConnectionErrorsDescribeThemselves) {
    EXPECT_EQ((ConnectionError{-1, "Failed to call TDI driver", 1}).describe(),
              "TDI error. Failed to call TDI driver (-1)");
    EXPECT_EQ((ConnectionError{5, "", 3}).describe(), "SSL error. 5");
    EXPECT_EQ((ConnectionError{7, "x", 2}).describe(), "GSS error. x (7)");
    EXPECT_EQ((ConnectionError{7, "", 9}).describe(), "7");
}

TEST(TdiEventTest, DriverNumbers) {
    EXPECT_EQ(tdi_control_code(0x12), 0x80420048u);
    EXPECT_EQ(tdi_control_code(0xFFF), 0x80423FFCu);
    EXPECT_EQ(tdi_control_code(1), 0x80420004u);
    EXPECT_EQ(tdi_status_error(0xE0000001u), 1u);
    EXPECT_EQ(tdi_status_error(0xC0000001u), 0xC0000001u);
}

TEST(TdiEventTest, MessageTexts) {
    EXPECT_EQ(tdi_message_text(0xE0000001u, "1.2.3.4"), "Invalid packet size on packet.\n\nClient: 1.2.3.4.\n");
    EXPECT_EQ(tdi_message_text(0xE0000022u, ""), "Server closed connection.\n");
    EXPECT_FALSE(tdi_message_text(0xE0000030u, ""));
}

} // namespace
} // namespace vesk::tdi::test
