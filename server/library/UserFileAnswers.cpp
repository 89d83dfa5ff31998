#include "server/library/UserFileAnswers.h"

#include "foundation/threads/KTThread.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

namespace {

thread_local UserFileAnswers* tAnswers = nullptr;

} // namespace

void UserFileAnswers::Note(const std::u16string& key, const XStr& path, Work work, Work empty)
{
    for (Question& question : questions_) {
        if (question.key == key) {
            // Noted again by a builder that cannot do without it.
            if (!empty)
                question.empty = nullptr;
            return;
        }
    }
    questions_.push_back({key, path, std::move(work), std::move(empty)});
}

namespace {

using Clock = std::chrono::steady_clock;

// The answers of one share's questions as its thread gives them, in the
// questions' order; shared with that thread, which may outlive the request.
struct GivenAnswers {
    std::mutex lock;
    std::vector<std::shared_ptr<const void>> answers;
    // Set once the call's work is gone: its thread ended, or none started.
    std::atomic<bool> ended{false};

    // Whether the call is still at its question at (its answers were given
    // in order up to it).
    bool StillAsking(size_t at)
    {
        if (ended.load())
            return false;
        std::lock_guard guard(lock);
        return answers.size() <= at;
    }
};

// The answers given before the wait for a share's questions ended, and the
// call that gives them (it may still run).
struct ShareAnswers {
    std::vector<std::shared_ptr<const void>> answers;
    std::shared_ptr<GivenAnswers> call;
};

// Runs works one after the other on a thread counted against share, waited
// for as wait says, and returns the answers given before the wait ended (all
// of them when it did not end first). Each answer tells the wait that the
// share answers: a share that answers slowly is not taken for one that
// hangs. A thread left behind stops before its next work.
ShareAnswers AnswerOnShare(const KT::detachedCallLimit& share,
                           std::vector<std::function<std::shared_ptr<const void>()>> works, const KT::detachedWait& wait)
{
    AssertNotUnderBrowseMutex("the user's files");
    const auto given = std::make_shared<GivenAnswers>();
    // Goes with the work: when the call's thread ends, or at once when none
    // was started.
    const std::shared_ptr<void> endMark(nullptr, [given](void*) { given->ended.store(true); });
    (void)KT::callDetached<bool>(
        [works = std::move(works), given, endMark] {
            for (const auto& work : works) {
                KT::checkAbort();
                std::shared_ptr<const void> answer = work();
                {
                    std::lock_guard guard(given->lock);
                    given->answers.push_back(std::move(answer));
                }
                KT::noteDetachedProgress();
            }
            return true;
        },
        wait, share);
    std::lock_guard guard(given->lock);
    return {given->answers, given};
}

// The questions a request can do without whose calls were given up and are
// still at them, in the whole process: such a question is not asked again
// meanwhile (a folder whose art search hangs would otherwise leave one more
// call on its share at every Browse of its level), and its requests take
// the empty answer. Keyed by the question's key, which names its kind and
// its place.
class QuestionsStillAsked {
public:
    // Notes that call is still at the question named key (its at-th).
    void Note(const std::u16string& key, std::shared_ptr<GivenAnswers> call, size_t at)
    {
        std::lock_guard guard(lock_);
        std::erase_if(asked_, [](auto& entry) { return !entry.second.call->StillAsking(entry.second.at); });
        asked_[key] = Question{std::move(call), at};
    }
    // Whether an earlier call is still at the question named key.
    bool Asked(const std::u16string& key)
    {
        std::lock_guard guard(lock_);
        const auto found = asked_.find(key);
        if (found == asked_.end())
            return false;
        if (found->second.call->StillAsking(found->second.at))
            return true;
        asked_.erase(found);
        return false;
    }

private:
    // A call still at a question, and the question's place in its works.
    struct Question {
        std::shared_ptr<GivenAnswers> call;
        size_t at = 0;
    };
    std::mutex lock_;
    std::map<std::u16string, Question> asked_;
};

QuestionsStillAsked& StillAsked()
{
    // Never destroyed: a request may still look here while the process ends.
    static QuestionsStillAsked* const asked = new QuestionsStillAsked;
    return *asked;
}

} // namespace

bool UserFileAnswers::AskQuestions()
{
    // Those the request cannot do without first: they are asked before the
    // others, and so are their shares.
    std::stable_partition(questions_.begin(), questions_.end(),
                          [](const Question& question) { return !question.empty; });
    bool wentOnWithout = false;
    // The share of each question (the limit of its calls stands for it). The
    // places of the questions the request cannot do without are found
    // together: one that does not answer fails the request. Each of the
    // others on its own, and no longer than its answer is waited for (see
    // AskOptional), so that one whose place does not answer leaves only its
    // own answer out.
    std::vector<XStr> required;
    for (const Question& question : questions_) {
        if (!question.empty)
            required.push_back(question.path);
    }
    std::optional<std::vector<const KT::detachedCallLimit*>> known = UserFileShares(required, deadline_);
    if (!known) {
        questions_.clear();
        return false;
    }
    std::vector<const KT::detachedCallLimit*> shares = std::move(*known);
    std::vector<Question> placed;
    for (size_t i = 0; i < questions_.size(); ++i) {
        if (i < required.size()) {
            placed.push_back(std::move(questions_[i]));
            continue;
        }
        if (StillAsked().Asked(questions_[i].key)) {
            answers_[questions_[i].key] = questions_[i].empty();
            wentOnWithout = true;
            continue;
        }
        const std::optional<std::vector<const KT::detachedCallLimit*>> share =
            UserFileShares({questions_[i].path}, std::min(deadline_, Clock::now() + kUserFileGrace));
        if (share) {
            shares.push_back(share->front());
            placed.push_back(std::move(questions_[i]));
        } else {
            answers_[questions_[i].key] = questions_[i].empty();
            wentOnWithout = true;
        }
    }
    questions_ = std::move(placed);
    while (!questions_.empty()) {
        // The questions of the first one's share, of its kind (those the
        // request cannot do without, or the others), asked together.
        const KT::detachedCallLimit* const share = shares.front();
        const bool optional = static_cast<bool>(questions_.front().empty);
        std::vector<Question> group;
        std::vector<Question> rest;
        std::vector<const KT::detachedCallLimit*> restShares;
        for (size_t i = 0; i < questions_.size(); ++i) {
            if (shares[i] == share && static_cast<bool>(questions_[i].empty) == optional) {
                group.push_back(std::move(questions_[i]));
            } else {
                rest.push_back(std::move(questions_[i]));
                restShares.push_back(shares[i]);
            }
        }
        questions_ = std::move(rest);
        shares = std::move(restShares);
        if (optional) {
            wentOnWithout = !AskOptional(group, *share) || wentOnWithout;
            continue;
        }
        std::vector<Work> works;
        for (const Question& question : group)
            works.push_back(question.work);
        // Each answer is kept as it comes: those given before the share
        // stopped answering still serve the request.
        const std::vector<std::shared_ptr<const void>> answers =
            AnswerOnShare(*share, std::move(works), UserFileWait(deadline_)).answers;
        for (size_t i = 0; i < group.size(); ++i) {
            if (i >= answers.size()) {
                questions_.clear();
                return false;
            }
            answers_[group[i].key] = answers[i];
        }
    }
    if (wentOnWithout) {
        incomplete_ = true;
        TraceLine(XStr(u"The user's files did not answer in time: the request goes on without what it can do without"));
    }
    return true;
}

bool UserFileAnswers::AskOptional(const std::vector<Question>& group, const KT::detachedCallLimit& share)
{
    // A share that left a call behind already (it did not answer one in
    // time, and has not answered it since) is not asked for what the
    // request can do without: the request would only wait for it again.
    if (share.leftBehind() > 0) {
        for (const Question& question : group)
            answers_[question.key] = question.empty();
        return false;
    }
    // Waited for only while the call gives signs of life: once it has been
    // silent for the grace, the request goes on without the answer it was
    // giving. The call given up then counts against its share as left
    // behind only once it has been silent for the wait limit (see
    // UserFileWait): a slow disk's is not taken for a share that stopped
    // answering.
    KT::detachedWait wait = UserFileWait(deadline_);
    wait.silence = std::min<Clock::duration>(wait.silence, kUserFileGrace);
    bool whole = true;
    size_t next = 0;
    for (int call = 0; next < group.size(); ++call) {
        std::vector<Work> works;
        for (size_t i = next; i < group.size(); ++i)
            works.push_back(group[i].work);
        const ShareAnswers given = AnswerOnShare(share, std::move(works), wait);
        const size_t first = next;
        for (const std::shared_ptr<const void>& answer : given.answers)
            answers_[group[next++].key] = answer;
        if (next == group.size())
            break;
        // The question the call was answering went silent: it goes without,
        // and is not asked again while the call is still at it. The
        // questions after it (other folders) go on in a call of their own,
        // so that one question that hangs holds none of them; but when that
        // call answers none either, the share itself does not answer, and
        // the rest go without too.
        whole = false;
        StillAsked().Note(group[next].key, given.call, next - first);
        answers_[group[next].key] = group[next].empty();
        ++next;
        if (call > 0 && given.answers.empty()) {
            for (; next < group.size(); ++next)
                answers_[group[next].key] = group[next].empty();
        }
    }
    return whole;
}

UserFileAnswers* CurrentUserFileAnswers()
{
    return tAnswers;
}

bool UserFileAnswersIncomplete()
{
    return tAnswers && tAnswers->Incomplete();
}

void ThrowIfUserFilesWanted()
{
    if (tAnswers && tAnswers->HasQuestions())
        throw UserFilesWanted();
}

UserFileRequestScope::UserFileRequestScope(UserFileAnswers& answers) : previous_(tAnswers)
{
    tAnswers = &answers;
}

UserFileRequestScope::~UserFileRequestScope()
{
    tAnswers = previous_;
}

int AnswerWithUserFiles(const std::function<int()>& attempt)
{
    if (tAnswers || BrowseMutex.IsHeldByThisThread())
        return attempt();
    UserFileAnswers answers(UserFileDeadlineFromNow());
    const UserFileRequestScope scope(answers);
    // Each run needs at most one level more than the one before (a folder's
    // listing, then its sub-folders' art; a container path of up to 50
    // levels, one listing each): a request that goes on asking past that is
    // given up rather than run for ever.
    constexpr int kMaxRuns = 64;
    for (int run = 0; run < kMaxRuns; ++run) {
        try {
            return attempt();
        } catch (const UserFilesWanted&) {
        }
        if (!answers.AskQuestions()) {
            TraceLine(XStr(u"The user's files did not answer in time: the request fails"));
            return kUserFilesUnanswered;
        }
    }
    TraceLine(XStr(u"The request went on asking for the user's files: it fails"));
    return kUserFilesUnanswered;
}
