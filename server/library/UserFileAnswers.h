#pragma once

#include "foundation/core/XStr.h"
#include "server/common/UserFileCalls.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// What one Browse, BrowseMetadata or Search request learned of the user's
// files (a folder's listing, a playlist, a folder's art): asked for by the
// request's builders under BrowseMutex, and read with the lock let go.
//
// A builder that needs an answer the request does not have yet notes the
// question and throws UserFilesWanted. The exception leaves every scope of
// the request up to where it took BrowseMutex, which lets the lock go; there
// the questions are asked (AskQuestions: the calls run on threads of their
// own, one per share, waited for until the request's deadline), and the
// request starts again from the beginning with the answers it now has. Each
// answer is read once per request, so the second run finds what the first
// one wanted, and a run that needs answers of answers (the art of the
// sub-folders a listing found) goes round once more. Nothing a run did under
// the lock before it threw is kept but what any run may do again: containers
// registered (registering one twice gives the same index) and short ids.
class UserFileAnswers {
public:
    explicit UserFileAnswers(UserFileDeadline deadline) : deadline_(deadline) {}
    UserFileAnswers(const UserFileAnswers&) = delete;
    UserFileAnswers& operator=(const UserFileAnswers&) = delete;

    // Under BrowseMutex: the answer of the question named key, or null when
    // the request has none yet; the question is then noted, to be answered by
    // work, which reads the user's files at or below path. Keys of one kind
    // of answer start alike, so that each key has one type of answer.
    template <typename T>
    std::shared_ptr<const T> Find(const std::u16string& key, const XStr& path, std::function<T()> work)
    {
        if (std::shared_ptr<const T> known = Known<T>(key))
            return known;
        Note(key, path, [work = std::move(work)]() -> std::shared_ptr<const void> {
            return std::make_shared<const T>(work());
        });
        return nullptr;
    }
    // The answer of the question named key, or null when the request has
    // none yet (nothing is noted).
    template <typename T>
    std::shared_ptr<const T> Known(const std::u16string& key) const
    {
        const auto found = answers_.find(key);
        return found == answers_.end() ? nullptr : std::static_pointer_cast<const T>(found->second);
    }
    // Whether questions are noted and not answered yet.
    bool HasQuestions() const { return !questions_.empty(); }

    // Without BrowseMutex: answers the noted questions, the questions of one
    // share (mount) on a thread of its own, one share after the other. False
    // when a share's answers did not come in time (see CallOnUserFiles): the
    // request then fails.
    bool AskQuestions();

private:
    struct Question {
        std::u16string key;
        XStr path;
        std::function<std::shared_ptr<const void>()> work;
    };
    void Note(const std::u16string& key, const XStr& path, std::function<std::shared_ptr<const void>()> work);

    UserFileDeadline deadline_;
    std::map<std::u16string, std::shared_ptr<const void>> answers_;
    std::vector<Question> questions_;
};

// Thrown under BrowseMutex by a builder that noted questions of the user's
// files the request has no answers to yet (ThrowIfUserFilesWanted).
struct UserFilesWanted {};

// The answers of the request the calling thread answers, or null when it
// answers none (a builder then reads the user's files itself, which it may
// do only without BrowseMutex).
UserFileAnswers* CurrentUserFileAnswers();

// Throws UserFilesWanted when the calling thread's request has questions
// noted and not answered.
void ThrowIfUserFilesWanted();

// The answer of a question of the user's files for a builder: from the
// calling thread's request when it answers one (null when it has noted the
// question, see UserFileAnswers::Find), else read at once.
template <typename T>
std::shared_ptr<const T> FindUserFileAnswer(const std::u16string& key, const XStr& path, std::function<T()> work)
{
    if (UserFileAnswers* answers = CurrentUserFileAnswers())
        return answers->Find<T>(key, path, std::move(work));
    return std::make_shared<const T>(work());
}
// The answer the calling thread's request already has for key; null when it
// has none yet or answers no request. For a builder whose work needs inputs
// that cost something to gather: a later run of the request skips them.
template <typename T>
std::shared_ptr<const T> KnownUserFileAnswer(const std::u16string& key)
{
    const UserFileAnswers* answers = CurrentUserFileAnswers();
    return answers ? answers->Known<T>(key) : nullptr;
}
// The same as FindUserFileAnswer, but throws UserFilesWanted rather than give null.
template <typename T>
std::shared_ptr<const T> UserFileAnswer(const std::u16string& key, const XStr& path, std::function<T()> work)
{
    std::shared_ptr<const T> answer = FindUserFileAnswer<T>(key, path, std::move(work));
    if (!answer)
        throw UserFilesWanted();
    return answer;
}

// The result of a request that gave up on the user's files: the share did
// not answer in time, or its calls were at their limit.
inline constexpr int kUserFilesUnanswered = -3;

// Answers a request whose builders may need the user's files: runs attempt,
// which takes BrowseMutex itself, with the answers of this request; each time
// it throws UserFilesWanted (and so has let the lock go), asks the questions
// and runs it again. A request made inside another one's (the same thread
// answering, or holding BrowseMutex already) runs attempt once: what it
// lacks goes up to the outer request, which asks. kUserFilesUnanswered when
// the questions were not answered in time. (A caller that holds BrowseMutex
// and answers no request yet must not get here: its builders would read the
// user's files under the lock, which debug builds refuse.)
int AnswerWithUserFiles(const std::function<int()>& attempt);

// Sets the calling thread's request answers for the life of the object.
class UserFileRequestScope {
public:
    explicit UserFileRequestScope(UserFileAnswers& answers);
    ~UserFileRequestScope();
    UserFileRequestScope(const UserFileRequestScope&) = delete;
    UserFileRequestScope& operator=(const UserFileRequestScope&) = delete;

private:
    UserFileAnswers* previous_;
};
