#pragma once
// The in-process fixture of the TDI helper's unit tests: a private
// VESK_ROOT, a FakeTdiDevice opened through the device layer with the run
// loop's callback on it, the UI service with a recording logon helper for
// session 0, and the recording connection kind for both protocols.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/runtime/os/trace.h"
#include "core/security/tdi/config.h"
#include "core/security/tdi/device.h"
#include "core/security/tdi/helper.h"
#include "core/security/tdi/run.h"
#include "core/security/tdi/tests/tdi_fakes.h"
#include "core/security/tdi/ui_service.h"
#include "testing/temp_root.h"

namespace vesk::tdi::test {

class TdiFixture : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        tdi_set_device_opener([this](const char*) {
            auto d = std::make_unique<FakeTdiDevice>();
            fake_ = d.get();
            return d;
        });
        device_ = TdiDeviceOpen("QOTDI0\\Service");
        ASSERT_NE(device_, nullptr);
        tdi_set_device_opener(nullptr);
        ASSERT_EQ(TdiDeviceRegisterCallback(device_, TdiEventCallback, device_), 0u);
        helper_ = sComMember<FakeLogonHelper>::adopt(new FakeLogonHelper);
        ui_ = sComMember<UiServiceImpl>::adopt(new UiServiceImpl);
        ui_->set_helper(0, helper_.get());
        set_ui_service(ui_.get());
        set_config(std::make_shared<CConfig>());
        (void)tdi_register_connection_kind(ConnectionKind::tls_client, &RecordingConnection::make);
        (void)tdi_register_connection_kind(ConnectionKind::remote_logon, &RecordingConnection::make);
    }
    void TearDown() override {
        (void)TdiDeviceUnregisterCallback(device_, TdiEventCallback, device_);
        tdi_close_connections();
        (void)TdiDeviceClose(device_);
        set_ui_service(nullptr);
        set_config(nullptr);
        (void)tdi_register_connection_kind(ConnectionKind::tls_client, nullptr);
        (void)tdi_register_connection_kind(ConnectionKind::remote_logon, nullptr);
    }
    // Delivers records and waits until the run loop has handled them.
    void deliver(const TdiEventRecord& r) {
        fake_->push_event(record_bytes(r));
        ASSERT_TRUE(fake_->wait_drained());
    }
    void deliver_bytes(std::vector<std::uint8_t> bytes) {
        fake_->push_event(std::move(bytes));
        ASSERT_TRUE(fake_->wait_drained());
    }
    // The traces of the error levels while f runs.
    template <class F>
    std::string traced(F f) {
        ::setenv("VESK_TRACE_STDERR", "1", 1);
        const std::uint32_t mask = vyx::DbgTraceMask.load();
        vyx::DbgTraceMask.store(mask | vyx::TRC_ERROR.bits | vyx::TRC_FATAL.bits);
        ::testing::internal::CaptureStderr();
        f();
        std::string err = ::testing::internal::GetCapturedStderr();
        vyx::DbgTraceMask.store(mask);
        ::unsetenv("VESK_TRACE_STDERR");
        return err;
    }

    RecordingConnection* conn(std::uint32_t context) {
        sComMember<ITConnection> c = tdi_connection(context);
        return c ? static_cast<RecordingConnection*>(static_cast<TConnection*>(c.get())) : nullptr;
    }

    FakeTdiDevice* fake_ = nullptr;
    ITdiDevice* device_ = nullptr;
    sComMember<FakeLogonHelper> helper_;
    sComMember<UiServiceImpl> ui_;
};

} // namespace vesk::tdi::test
