#include "server/library/UserFileAnswers.h"

#include "server/library/clsDBInterface.h"

#include <algorithm>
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

// The answers of one share's questions as its thread gives them, in the
// questions' order; shared with that thread, which may outlive the request.
struct GivenAnswers {
    std::mutex lock;
    std::vector<std::shared_ptr<const void>> answers;
};

} // namespace

bool UserFileAnswers::AskQuestions()
{
    // Those the request cannot do without first: they are asked before the
    // others of their share, and their shares before the shares of the
    // others alone.
    std::stable_partition(questions_.begin(), questions_.end(),
                          [](const Question& question) { return !question.empty; });
    bool wentOnWithout = false;
    // The share of each question (the limit of its calls stands for it). The
    // places of the questions the request cannot do without are found
    // together: one that does not answer fails the request. Each of the
    // others on its own, so that one whose place does not answer leaves only
    // its own answer out.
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
        const std::optional<std::vector<const KT::detachedCallLimit*>> share =
            UserFileShares({questions_[i].path}, deadline_);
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
        // The questions of the first one's share, asked on one thread.
        const KT::detachedCallLimit* const share = shares.front();
        std::vector<Question> group;
        std::vector<Question> rest;
        std::vector<const KT::detachedCallLimit*> restShares;
        for (size_t i = 0; i < questions_.size(); ++i) {
            if (shares[i] == share) {
                group.push_back(std::move(questions_[i]));
            } else {
                rest.push_back(std::move(questions_[i]));
                restShares.push_back(shares[i]);
            }
        }
        questions_ = std::move(rest);
        shares = std::move(restShares);
        std::vector<Work> works;
        for (const Question& question : group)
            works.push_back(question.work);
        // Each answer is kept as it comes: those given before the share
        // stopped answering still serve the request. And each tells the wait
        // that the share answers: a share that answers slowly is not taken
        // for one that hangs.
        const auto given = std::make_shared<GivenAnswers>();
        (void)CallOnShare<bool>(
            *share,
            [works = std::move(works), given] {
                for (const auto& work : works) {
                    std::shared_ptr<const void> answer = work();
                    {
                        std::lock_guard guard(given->lock);
                        given->answers.push_back(std::move(answer));
                    }
                    KT::noteDetachedProgress();
                }
                return true;
            },
            deadline_);
        std::vector<std::shared_ptr<const void>> answers;
        {
            std::lock_guard guard(given->lock);
            answers = given->answers;
        }
        for (size_t i = 0; i < group.size(); ++i) {
            if (i < answers.size()) {
                answers_[group[i].key] = answers[i];
            } else if (group[i].empty) {
                answers_[group[i].key] = group[i].empty();
                wentOnWithout = true;
            } else {
                questions_.clear();
                return false;
            }
        }
    }
    if (wentOnWithout) {
        incomplete_ = true;
        TraceLine(XStr(u"The user's files did not answer in time: the request goes on without what it can do without"));
    }
    return true;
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
