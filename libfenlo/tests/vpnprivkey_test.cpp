/*
 * Runs a background key generator against a fake key pair whose generation can be counted, blocked
 * or made to fail, and once against real RSA keys. A test sets up the pair before generateOnce,
 * because the generation then reads it from another thread, and looks at the result after wait.
 * The fake Generate stands in the namespace of its KeyPair, where argument-dependent lookup finds
 * it.
 */
#include "detail/vpnprivkey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "rsa.h"

namespace FakeKeys {

// Generation blocks until the test opens the gate, so the tests decide when it finishes.
struct Gate {
    std::promise<void> open;
    // Initialised from the promise, so it has to be declared after it.
    std::shared_future<void> opened = open.get_future().share();
};

// The defaults give a generation that runs straight through, uncounted. Both pointers are
// borrowed: what they point to must outlive the generation.
struct KeyPair {
    Gate* gate = nullptr;
    bool fail = false;
    std::atomic<int>* calls = nullptr;
    std::string text;
};

void Generate(KeyPair& pair, unsigned bits) {
    if (pair.calls != nullptr) {
        // Counted before the gate and the failure, so a blocked or failed run counts too.
        ++*pair.calls;
    }
    if (pair.gate != nullptr) {
        pair.gate->opened.wait();
    }
    if (pair.fail) {
        throw std::runtime_error("no entropy");
    }
    pair.text = "key of " + std::to_string(bits) + " bits";
}

}  // namespace FakeKeys

using LibFenlo::Detail::VpnPrivKey;

TEST(VpnPrivKey, WaitBeforeGenerateOnceIsRefused) {
    VpnPrivKey<FakeKeys::KeyPair> generator;
    try {
        generator.wait();
        FAIL() << "wait returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "You must call generateOnce first");
    }
}

TEST(VpnPrivKey, GeneratesOnceWithTheConfiguredBitsWhateverTheNumberOfCalls) {
    // Declared before the generator and so destroyed after it, as the generation writes to it.
    std::atomic<int> calls{0};
    VpnPrivKey<FakeKeys::KeyPair> generator(2048);
    generator.keyPair().calls = &calls;
    generator.generateOnce();
    generator.generateOnce();
    generator.wait();
    generator.generateOnce();
    generator.wait();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(generator.keyPair().text, "key of 2048 bits");
}

TEST(VpnPrivKey, EveryWaiterReturnsWithTheCompletePair) {
    FakeKeys::Gate gate;
    VpnPrivKey<FakeKeys::KeyPair> generator(512);
    generator.keyPair().gate = &gate;
    generator.generateOnce();

    // Sized up front: each thread writes its own element and nothing reallocates, so no lock is
    // needed.
    std::vector<std::string> seen(3);
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < seen.size(); ++i) {
        waiters.emplace_back([&generator, &seen, i] {
            generator.wait();
            seen[i] = generator.keyPair().text;
        });
    }
    gate.open.set_value();
    for (auto& waiter : waiters) {
        waiter.join();
    }
    for (const std::string& text : seen) {
        EXPECT_EQ(text, "key of 512 bits");
    }
}

TEST(VpnPrivKey, DestructionWaitsForARunningGenerator) {
    FakeKeys::Gate gate;
    std::atomic<int> calls{0};
    // Lives outside the block, so it can still be joined once the generator is gone.
    std::thread opener;
    {
        VpnPrivKey<FakeKeys::KeyPair> generator;
        generator.keyPair().gate = &gate;
        generator.keyPair().calls = &calls;
        generator.generateOnce();
        // Opened from elsewhere so that the destructor is already waiting, or about to.
        opener = std::thread([&gate] { gate.open.set_value(); });
    }
    opener.join();
    EXPECT_EQ(calls.load(), 1);
}

TEST(VpnPrivKey, AFailedGenerationLeavesThePairEmptyWithoutEndingTheProcess) {
    VpnPrivKey<FakeKeys::KeyPair> generator;
    generator.keyPair().fail = true;
    // Capture starts before the generation and is read after wait, since the message comes from
    // the background run.
    testing::internal::CaptureStdout();
    generator.generateOnce();
    generator.wait();
    const std::string log = testing::internal::GetCapturedStdout();
    // The fake throws before it assigns the text.
    EXPECT_EQ(generator.keyPair().text, "");
    EXPECT_NE(log.find("Generating VPN key pair failed: no entropy"), std::string::npos) << log;
}

TEST(VpnPrivKey, GeneratesARealKeyPairInTheBackground) {
    VpnPrivKey<Fenlo::RSA::KeyPair> generator(1024);
    testing::internal::CaptureStdout();
    generator.generateOnce();
    generator.wait();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(generator.keyPair().IsEmpty());
    EXPECT_EQ(generator.keyPair().GetBits(), 1024u);
    EXPECT_NE(log.find("Generating VPN key pair starting"), std::string::npos) << log;
    EXPECT_NE(log.find("Generating VPN key pair complete"), std::string::npos) << log;
}
