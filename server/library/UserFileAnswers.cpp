#include "server/library/UserFileAnswers.h"

#include "server/library/clsDBInterface.h"

#include <optional>

namespace {

thread_local UserFileAnswers* tAnswers = nullptr;

} // namespace

void UserFileAnswers::Note(const std::u16string& key, const XStr& path,
                           std::function<std::shared_ptr<const void>()> work)
{
    for (const Question& question : questions_) {
        if (question.key == key)
            return;
    }
    questions_.push_back({key, path, std::move(work)});
}

bool UserFileAnswers::AskQuestions()
{
    // The share of each question (the limit of its calls stands for it).
    std::vector<XStr> paths;
    for (const Question& question : questions_)
        paths.push_back(question.path);
    std::optional<std::vector<const KT::detachedCallLimit*>> known = UserFileShares(paths, deadline_);
    if (!known) {
        questions_.clear();
        return false;
    }
    std::vector<const KT::detachedCallLimit*> shares = std::move(*known);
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
        std::vector<std::function<std::shared_ptr<const void>()>> works;
        for (const Question& question : group)
            works.push_back(question.work);
        // Each answer tells the wait that the share answers: a share that
        // answers slowly is not taken for one that hangs.
        const std::optional<std::vector<std::shared_ptr<const void>>> found =
            CallOnShare<std::vector<std::shared_ptr<const void>>>(
                *share,
                [works = std::move(works)] {
                    std::vector<std::shared_ptr<const void>> results;
                    results.reserve(works.size());
                    for (const auto& work : works) {
                        results.push_back(work());
                        KT::noteDetachedProgress();
                    }
                    return results;
                },
                deadline_);
        if (!found) {
            questions_.clear();
            return false;
        }
        for (size_t i = 0; i < group.size(); ++i)
            answers_[group[i].key] = (*found)[i];
    }
    return true;
}

UserFileAnswers* CurrentUserFileAnswers()
{
    return tAnswers;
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
