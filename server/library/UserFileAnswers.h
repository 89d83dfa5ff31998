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
//
// Some answers only decorate a request (a folder's art, what a mount point
// or a link into another mount in a folder is) or add to what other answers
// give (one playlist folder among several): a builder marks such a question
// as one the request can do without (Unanswered::GoOnWithout). Its call is
// waited for only while it gives signs of life: once silent for
// kUserFileGrace, or when its calls are at their limit, or when its share
// has a call left behind already (one silent for the wait limit that has not
// ended, see UserFileWait), or while an earlier call given up on the same
// question (the same key) is still at it, the request takes T's empty value
// for it instead of failing, and its answer is then incomplete
// (Incomplete): it is sent, but not kept for later requests, so that the
// next one, once the share answers, is whole. A call given up at the grace
// does not count against its share until it has been silent for the wait
// limit: a slow disk's requests are still waited for.

// What a request does when a question's share does not answer in time, or
// its calls are at their limit.
enum class Unanswered {
    FailsTheRequest,
    // The request goes on with T's empty value (T{}) as the answer.
    GoOnWithout,
};

class UserFileAnswers {
    using Work = std::function<std::shared_ptr<const void>()>;

public:
    explicit UserFileAnswers(UserFileDeadline deadline) : deadline_(deadline) {}
    UserFileAnswers(const UserFileAnswers&) = delete;
    UserFileAnswers& operator=(const UserFileAnswers&) = delete;

    // Under BrowseMutex: the answer of the question named key, or null when
    // the request has none yet; the question is then noted, to be answered by
    // work, which reads the user's files at or below path. Keys of one kind
    // of answer start alike, so that each key has one type of answer.
    // unanswered says what a missing answer does to the request.
    template <typename T>
    std::shared_ptr<const T> Find(const std::u16string& key, const XStr& path, std::function<T()> work,
                                  Unanswered unanswered = Unanswered::FailsTheRequest)
    {
        if (std::shared_ptr<const T> known = Known<T>(key))
            return known;
        Work empty;
        if (unanswered == Unanswered::GoOnWithout)
            empty = []() -> std::shared_ptr<const void> { return std::make_shared<const T>(); };
        Note(
            key, path,
            [work = std::move(work)]() -> std::shared_ptr<const void> { return std::make_shared<const T>(work()); },
            std::move(empty));
        return nullptr;
    }
    // Under BrowseMutex: takes value as the answer of the question named
    // key, unless the request has one already, without asking it (another
    // answer told it: a folder whose share did not answer in time has no
    // art for the request). A question noted for it is dropped.
    template <typename T>
    void Give(const std::u16string& key, T value)
    {
        if (answers_.count(key) != 0)
            return;
        answers_[key] = std::make_shared<const T>(std::move(value));
        std::erase_if(questions_, [&key](const Question& question) { return question.key == key; });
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

    // Whether the request went on without the answer of a question its
    // share did not give (Unanswered::GoOnWithout): what it answers lacks it
    // and is not kept.
    bool Incomplete() const { return incomplete_; }

    // Without BrowseMutex: answers the noted questions, the questions of one
    // share (mount) on a thread of its own, one share after the other; the
    // questions a request cannot do without first, so that a share that
    // hangs for a question it can do without keeps none of them waiting.
    // The questions it can do without are waited for as said above; when
    // one of them goes silent, those after it on its share go on in a call
    // of their own, so that one folder's question that hangs holds no other
    // folder's (unless that call answers none either: the share itself
    // then does not answer, and they go without).
    // False when an answer the request cannot do without did not come in
    // time (see CallOnUserFiles): the request then fails.
    bool AskQuestions();

private:
    struct Question {
        std::u16string key;
        XStr path;
        Work work;
        // The answer a request that goes on without one takes; null when
        // the request fails without it.
        Work empty;
    };
    void Note(const std::u16string& key, const XStr& path, Work work, Work empty);
    // Answers the questions of one share that the request can do without
    // (see AskQuestions); false when one of them went without.
    bool AskOptional(const std::vector<Question>& group, const KT::detachedCallLimit& share);

    UserFileDeadline deadline_;
    std::map<std::u16string, std::shared_ptr<const void>> answers_;
    std::vector<Question> questions_;
    bool incomplete_ = false;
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

// Whether the calling thread's request went on without an answer it could
// do without (UserFileAnswers::Incomplete); false when it answers none.
bool UserFileAnswersIncomplete();

// The answer of a question of the user's files for a builder: from the
// calling thread's request when it answers one (null when it has noted the
// question, see UserFileAnswers::Find), else read at once.
template <typename T>
std::shared_ptr<const T> FindUserFileAnswer(const std::u16string& key, const XStr& path, std::function<T()> work,
                                            Unanswered unanswered = Unanswered::FailsTheRequest)
{
    if (UserFileAnswers* answers = CurrentUserFileAnswers())
        return answers->Find<T>(key, path, std::move(work), unanswered);
    return std::make_shared<const T>(work());
}
// Gives the calling thread's request value as the answer of key, unless it
// has one (see UserFileAnswers::Give); nothing when it answers none.
template <typename T>
void GiveUserFileAnswer(const std::u16string& key, T value)
{
    if (UserFileAnswers* answers = CurrentUserFileAnswers())
        answers->Give<T>(key, std::move(value));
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
// not answer in time, or its calls were at their limit (for an answer the
// request cannot do without).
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
