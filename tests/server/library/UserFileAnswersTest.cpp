// The questions of one request about the user's files that the request can
// do without (a folder's art, what a mount point or a link into another
// mount is): each is waited for only while its call gives signs of life, one
// that hangs holds no other question of its share, nor is asked again while
// its call still runs, and a share with a call left behind (silent for the
// wait limit) is not asked them at all. The share here is a folder of the
// test's mount table; its questions' works stand for the calls on it.

#include "server/library/UserFileAnswers.h"

#include "server/common/UserFileCalls.h"
#include "tests/support/ClassTest.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A call that gives no answer until the test lets it go, as a share that
// stopped answering (a minute at most, so that a broken test ends). Shared
// with the calls' threads, which may outlive the test.
class Gate {
public:
    void Pass()
    {
        std::unique_lock lock(lock_);
        changed_.wait_for(lock, 60s, [this] { return open_; });
    }
    void Open()
    {
        {
            std::lock_guard guard(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

class UserFileAnswersTest : public testsupport::TempFolderTest {
protected:
    void SetUp() override { SetTestMountPoints({temp.Root()}); }
    void TearDown() override
    {
        gate_->Open();
        EXPECT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }));
        SetTestMountPoints({});
        SetTestUserFileWaitLimit(0ms);
    }

    XStr Share() const { return XStr(temp.Root().c_str(), true); }

    // The calls of the share left behind by their callers.
    size_t LeftBehind() const
    {
        const auto shares = UserFileShares({Share()}, UserFileDeadlineFromNow());
        return shares ? shares->front()->leftBehind() : 0;
    }

    // Notes a question the request can do without whose call hangs.
    void NoteHangingQuestion(UserFileAnswers& answers, const std::u16string& key)
    {
        const std::shared_ptr<Gate> gate = gate_;
        (void)answers.Find<int>(
            key, Share(),
            [gate] {
                gate->Pass();
                return 1;
            },
            Unanswered::GoOnWithout);
    }

    // Notes a question the request can do without whose call answers
    // value, and counts its calls in runs.
    void NoteCountedQuestion(UserFileAnswers& answers, const std::u16string& key,
                             const std::shared_ptr<std::atomic<int>>& runs, int value) const
    {
        (void)answers.Find<int>(
            key, Share(),
            [runs, value] {
                ++*runs;
                return value;
            },
            Unanswered::GoOnWithout);
    }

    static int AnswerOf(const UserFileAnswers& answers, const std::u16string& key)
    {
        const std::shared_ptr<const int> answer = answers.Known<int>(key);
        return answer ? *answer : -1;
    }

    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// The request goes on without the question whose call went silent, once it
// has been silent for the grace (not the server's wait), and the questions
// of other folders on the same share after it are answered all the same.
// The call given up counts against its share only once it has been silent
// for the wait limit.
TUNDO_TEST_F(UserFileAnswers, UserFileAnswersTest, OneQuestionThatHangsHoldsNoOtherQuestionOfItsShare)
{
    constexpr auto kWaitLimit = 4s;
    SetTestUserFileWaitLimit(kWaitLimit);
    UserFileAnswers answers(UserFileDeadlineFromNow());
    NoteHangingQuestion(answers, u"test:hangs");
    (void)answers.Find<int>(u"test:two", Share(), [] { return 2; }, Unanswered::GoOnWithout);
    (void)answers.Find<int>(u"test:three", Share(), [] { return 3; }, Unanswered::GoOnWithout);

    const Clock::time_point start = Clock::now();
    const bool asked = answers.AskQuestions();
    const Clock::duration took = Clock::now() - start;
    const size_t leftAtOnce = LeftBehind();
    const bool counted = concurrencytest::Eventually([this] { return LeftBehind() == 1; });
    const Clock::duration countedAfter = Clock::now() - start;

    EXPECT_TRUE(asked);
    EXPECT_EQ(0, AnswerOf(answers, u"test:hangs")) << "the empty answer";
    EXPECT_EQ(2, AnswerOf(answers, u"test:two"));
    EXPECT_EQ(3, AnswerOf(answers, u"test:three"));
    EXPECT_TRUE(answers.Incomplete());
    EXPECT_LT(took, kWaitLimit) << "waited for the silent call past the grace";
    EXPECT_EQ(0u, leftAtOnce) << "counted before it was silent for the wait limit";
    EXPECT_TRUE(counted) << "a call silent for the wait limit is not counted";
    EXPECT_GE(countedAfter, kWaitLimit);
}

// A share that has a call left behind is not asked what a request can do
// without: the request takes the empty answer at once, and its answer is
// incomplete. What the request cannot do without is still asked.
TUNDO_TEST_F(UserFileAnswers, UserFileAnswersTest, AShareWithACallLeftBehindIsNotAskedWhatARequestCanDoWithout)
{
    SetTestUserFileWaitLimit(2s);
    UserFileAnswers first(UserFileDeadlineFromNow());
    NoteHangingQuestion(first, u"test:hangs");
    ASSERT_TRUE(first.AskQuestions());
    ASSERT_TRUE(concurrencytest::Eventually([this] { return LeftBehind() == 1; }));
    const auto runs = std::make_shared<std::atomic<int>>(0);

    UserFileAnswers second(UserFileDeadlineFromNow());
    NoteCountedQuestion(second, u"test:decoration", runs, 4);
    (void)second.Find<int>(u"test:needed", Share(), [] { return 5; });
    const bool asked = second.AskQuestions();

    EXPECT_TRUE(asked);
    EXPECT_EQ(0, AnswerOf(second, u"test:decoration"));
    EXPECT_EQ(0, runs->load()) << "the share was asked";
    EXPECT_EQ(5, AnswerOf(second, u"test:needed"));
    EXPECT_TRUE(second.Incomplete());
}

// A question whose call was given up at the grace and still runs (a
// folder's art search that hangs) is not asked again meanwhile: a later
// request takes the empty answer at once, and does not leave one more call
// on the share; its other questions on the share are asked as ever (the
// call does not yet count against the share). Once that call has ended, the
// question is asked again.
TUNDO_TEST_F(UserFileAnswers, UserFileAnswersTest, AQuestionIsNotAskedAgainWhileAnEarlierCallStillRunsAtIt)
{
    SetTestUserFileWaitLimit(60s);
    UserFileAnswers first(UserFileDeadlineFromNow());
    NoteHangingQuestion(first, u"test:art");
    ASSERT_TRUE(first.AskQuestions());
    ASSERT_EQ(0, AnswerOf(first, u"test:art"));
    const auto runs = std::make_shared<std::atomic<int>>(0);
    const auto ask = [&](UserFileAnswers& answers) {
        NoteCountedQuestion(answers, u"test:art", runs, 4);
        (void)answers.Find<int>(u"test:other", Share(), [] { return 5; }, Unanswered::GoOnWithout);
        return answers.AskQuestions();
    };

    UserFileAnswers second(UserFileDeadlineFromNow());
    const Clock::time_point start = Clock::now();
    const bool secondAsked = ask(second);
    const Clock::duration took = Clock::now() - start;
    // The second request's own call ends with its thread.
    const bool onlyTheFirstRuns = concurrencytest::Eventually([] { return UserFileCallsRunning() == 1; });
    const int runsWhileHeld = runs->load();
    gate_->Open();
    ASSERT_TRUE(concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; }));
    UserFileAnswers third(UserFileDeadlineFromNow());
    const bool thirdAsked = ask(third);

    EXPECT_TRUE(secondAsked);
    EXPECT_EQ(0, AnswerOf(second, u"test:art")) << "the empty answer";
    EXPECT_EQ(0, runsWhileHeld) << "asked again while the earlier call still ran at it";
    EXPECT_LT(took, kUserFileGrace) << "waited for the question again";
    EXPECT_TRUE(onlyTheFirstRuns) << "a call on the share besides the one left behind runs on";
    EXPECT_EQ(5, AnswerOf(second, u"test:other")) << "the share was not asked";
    EXPECT_TRUE(second.Incomplete());
    EXPECT_TRUE(thirdAsked);
    EXPECT_EQ(4, AnswerOf(third, u"test:art")) << "not asked again once the earlier call ended";
    EXPECT_EQ(1, runs->load());
    EXPECT_FALSE(third.Incomplete());
}

// A share that answers slowly, question after question, is waited for as
// long as it goes on answering: every answer comes, though all of them
// together take longer than the grace.
TUNDO_TEST_F(UserFileAnswers, UserFileAnswersTest, AShareThatAnswersSlowlyGivesEveryAnswer)
{
    constexpr int kQuestions = 5;
    static constexpr auto kCallTime = 400ms;
    UserFileAnswers answers(UserFileDeadlineFromNow());
    std::vector<std::u16string> keys;
    for (int i = 0; i < kQuestions; ++i) {
        keys.push_back(u"test:slow" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
        (void)answers.Find<int>(
            keys.back(), Share(),
            [i] {
                std::this_thread::sleep_for(kCallTime);
                return 10 + i;
            },
            Unanswered::GoOnWithout);
    }

    const Clock::time_point start = Clock::now();
    const bool asked = answers.AskQuestions();
    const Clock::duration took = Clock::now() - start;

    EXPECT_TRUE(asked);
    for (int i = 0; i < kQuestions; ++i)
        EXPECT_EQ(10 + i, AnswerOf(answers, keys[static_cast<size_t>(i)])) << "question " << i;
    EXPECT_FALSE(answers.Incomplete());
    EXPECT_GT(took, kUserFileGrace) << "the answers together took longer than the grace";
}

} // namespace
