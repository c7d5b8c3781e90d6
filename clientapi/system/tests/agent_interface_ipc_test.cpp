// The agent interfaces between two processes: the test agent publishes
// "KvAgent" with the descriptors the client library registers, and the
// client's calls go over sCom to it; the one retry when the agent is late.
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>

#include "clientapi/system/agent.h"
#include "core/runtime/startup/startup.h"
#include "core/store/directory/directory.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace vesk::kvapi {
namespace {

using vesk::testing::ChildProcess;

// Gives null for an interface that is not registered, so callers check the result before they read
// through it.
const sComInterfaceDesc* registered(const IID& iid) {
    const sComInterfaceDesc* d = nullptr;
    return sComLookupType(&iid, &d) == 0 ? d : nullptr;
}

// The order of the teardown matters: the interface is released while the agent's process and the
// runtime still exist, then the process is ended, and the runtime is shut down last.
class AgentInterface : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        ASSERT_EQ(VeskInitialize(0), 0u);
        // Set after the ASSERT, so that TearDown, which gtest runs even when SetUp fails, does not
        // shut down a runtime that never started.
        started_ = true;
    }
    void TearDown() override {
        agent_.reset();
        stop_agent();
        if (started_) VeskShutdown();
    }
    // Returns once the helper has written "ready" to its file, so a lookup made afterwards does
    // not race the start of the process.
    void start_agent() {
        const std::string ready = (root_.path() / "agent-ready").string();
        process_ = std::make_unique<ChildProcess>("test_agent_helper", std::vector<std::string>{ready});
        ASSERT_EQ(vesk::testing::wait_for_line(ready), "ready");
    }
    // Does nothing when no agent was started, which lets tests without one share the teardown. The
    // exit code must be 0: the helper has to take SIGTERM as a request and leave normally, not die
    // of it.
    void stop_agent() {
        if (!process_) return;
        ::kill(process_->pid(), SIGTERM);
        EXPECT_EQ(process_->wait(std::chrono::seconds(60)), 0);
        process_.reset();
    }
    // The buffer is read by its size, not up to a zero. An account without a binding is no error:
    // the call still returns 0 and the text is empty.
    std::string info(const char* account) {
        Buffer out;
        EXPECT_EQ(agent_->get_info(account, &out), 0u);
        return std::string(reinterpret_cast<const char*>(out.data), std::size_t(out.size));
    }
    std::unique_ptr<ChildProcess> process_;
    Ref<IAgentAdmin> agent_;
    bool started_ = false;
};

// Fixes the order of the methods, since a method is known by its slot. The 14 methods take slots 3
// to 16; slot 5 is methods[2], slot 13 is methods[10] and slot 14 is methods[11]. Inserting or
// moving one would shift those after it.
TEST_F(AgentInterface, DescriptorsNumberTheSlotsAsTheAgentServesThem) {
    const sComInterfaceDesc* admin = registered(IAgentAdmin::iid);
    ASSERT_NE(admin, nullptr);
    ASSERT_EQ(admin->method_count, 14u);
    // Slot = index + 3.
    EXPECT_STREQ(admin->methods[13 - 3].name, "add_user");
    EXPECT_STREQ(admin->methods[14 - 3].name, "del_user");
    const sComMethodDesc& del = admin->methods[14 - 3];
    ASSERT_EQ(del.param_count, 1u);
    EXPECT_EQ(del.params[0].code, scom_param(kSComString, kSComIn));
    const sComMethodDesc& bind = admin->methods[5 - 3];
    EXPECT_STREQ(bind.name, "bind_account_to_user");
    ASSERT_EQ(bind.param_count, 3u);
    EXPECT_EQ(bind.params[0].code, scom_param(kSComString, kSComIn));
    EXPECT_EQ(bind.params[1].code, scom_param(kSComString, kSComIn));
    EXPECT_EQ(bind.params[2].code, scom_param(kSComStruct, kSComOut));
    // Compared by address: the parameter must point at the one descriptor object, not at an equal
    // copy.
    EXPECT_EQ(bind.params[2].extra, &scom_desc::TBuffer);
    // The object lists carry the entry structure, not an interface.
    for (const sComInterfaceDesc* d : {admin, registered(IAgentAccounts::iid)}) {
        ASSERT_NE(d, nullptr);
        for (std::uint64_t m = 0; m < 2; ++m) {
            for (std::uint64_t p = 0; p < d->methods[m].param_count; ++p) {
                if (scom_param_type(d->methods[m].params[p].code) == kSComStructVector) {
                    EXPECT_EQ(d->methods[m].params[p].extra, &agent_list_entry_descriptor()) << d->methods[m].name;
                }
            }
        }
    }
    // The directory's container: fifteen methods, the object's ten first.
    const sComInterfaceDesc* object = registered(IDsObject::iid);
    const sComInterfaceDesc* container = registered(IDsContainer::iid);
    ASSERT_NE(object, nullptr);
    ASSERT_NE(container, nullptr);
    ASSERT_EQ(object->method_count, 10u);
    ASSERT_EQ(container->method_count, 15u);
    // The shared methods must keep the same names, parameter counts and order, so that a slot
    // number of the object means the same method in the container.
    for (std::uint64_t i = 0; i < 10; ++i) {
        EXPECT_STREQ(container->methods[i].name, object->methods[i].name);
        EXPECT_EQ(container->methods[i].param_count, object->methods[i].param_count);
    }
}

// Each change is checked by a second question to the agent, which shows that its state changed and
// not just that the call returned 0. Undoing something twice gives 2 the second time, for bindings
// and for certificates alike.
TEST_F(AgentInterface, RoundTripsBetweenTwoProcesses) {
    start_agent();
    ASSERT_EQ(LocateKvAgent(&agent_), 0u);
    ASSERT_TRUE(agent_);
    EXPECT_EQ(KvAgentBindAccount(agent_.get(), "anna", "CN=Anna,O=Qorvel"), 0u);
    EXPECT_EQ(KvAgentBindAccount(agent_.get(), "bob", "CN=Bob,O=Qorvel"), 0u);
    EXPECT_EQ(info("anna"), "CN=Anna,O=Qorvel");
    // The list's entries arrive as the structure the callers read.
    sComStructArray entries;
    IBase* iterator = nullptr;
    ASSERT_EQ(agent_->list_accounts(&iterator, 0, 10, &entries), 0u);
    EXPECT_EQ(iterator, nullptr);
    ASSERT_EQ(entries.count(), 2u);
    // This pointer looks into the array, so it must not be used once the entries have been cleared
    // below.
    const auto* e = entries.as<AgentListEntry>();
    EXPECT_STREQ(e[0].name, "anna");
    EXPECT_STREQ(e[0].dn, "CN=Anna,O=Qorvel");
    EXPECT_STREQ(e[1].name, "bob");
    EXPECT_EQ(e[1].flags, 2u);
    clear_agent_entries(&entries);
    EXPECT_EQ(KvAgentUnbindAccount(agent_.get(), "anna", "CN=Anna,O=Qorvel"), 0u);
    EXPECT_EQ(info("anna"), "");
    EXPECT_EQ(KvAgentUnbindAccount(agent_.get(), "anna", "CN=Anna,O=Qorvel"), 2u);

    const std::string cert = "CN=Carol,O=Qorvel";
    // The bytes are just the name's text, which is enough for the test agent and lets the deletion
    // below use the same string. The span does not own them, so cert has to live as long as der.
    const std::span<const std::uint8_t> der(reinterpret_cast<const std::uint8_t*>(cert.data()), cert.size());
    EXPECT_EQ(KvAgentAddUser(agent_.get(), der, 0), 0u);
    // Twice: the agent has it already, which counts as registered.
    Buffer raw;
    ASSERT_EQ(raw.assign(der.data(), der.size()), 0u);
    // The bare interface reports the duplicate as a code, while KvAgentAddUser below turns the
    // same situation into 0.
    EXPECT_EQ(agent_->add_user(&raw, "auth2"), kCertificateAlreadyThere);
    EXPECT_EQ(KvAgentAddUser(agent_.get(), der, 1), 0u);
    EXPECT_EQ(KvAgentDeleteUser(agent_.get(), cert), 0u);
    EXPECT_EQ(KvAgentDeleteUser(agent_.get(), cert), 2u);
}

// The test's clock starts the agent inside the pause, so the first lookup fails and the second
// succeeds without any real waiting. The list of pauses proves that there was exactly one, of
// kKvAgentRetryMs.
TEST_F(AgentInterface, LooksOnceMoreTwoSecondsLater) {
    // The agent comes up while the client waits.
    std::vector<std::uint32_t> pauses;
    const ServiceClock clock{[] { return std::uint64_t(0); }, [&](std::uint32_t ms) {
                                 pauses.push_back(ms);
                                 start_agent();
                             }};
    ASSERT_EQ(LocateKvAgent(&agent_, clock), 0u);
    EXPECT_TRUE(agent_);
    EXPECT_EQ(pauses, std::vector<std::uint32_t>{kKvAgentRetryMs});
    EXPECT_EQ(KvAgentBindAccount(agent_.get(), "anna", "CN=Anna"), 0u);
}

// No agent is started, so the second lookup fails as well. The client gives up after that single
// pause, returns the error and leaves the interface pointer empty.
TEST_F(AgentInterface, AnAgentThatNeverComesGivesTheConnectionsError) {
    std::vector<std::uint32_t> pauses;
    const ServiceClock clock{[] { return std::uint64_t(0); }, [&](std::uint32_t ms) { pauses.push_back(ms); }};
    EXPECT_NE(LocateKvAgent(&agent_, clock), 0u);
    EXPECT_FALSE(agent_);
    EXPECT_EQ(pauses, std::vector<std::uint32_t>{kKvAgentRetryMs});
}

} // namespace
} // namespace vesk::kvapi
