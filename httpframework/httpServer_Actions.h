// httpServer_Actions: the table of one server listener that says, for each request path, what
// the connection answers: a fixed text, a file, the not-found answer, or a hand-over to the
// application (a predicate polled until it has answered, a callback that takes the socket, or
// the listener's request queue). Looked up on the runner thread, changed by application threads
// at any time; every operation holds the table's lock and look-ups return copies.
#pragma once

#include "foundation/threading.h"
#include "foundation/uniString.h"
#include "httpframework/refPtr.h"

#include <map>
#include <string>

class httpServer_RequestEntry;

// "HTTP/1.0 404 Resource Not Found\r\n" and the page sent with it.
extern std::string const notFoundStatusLine;
extern std::string const notFoundPage;

class httpServer_Actions {
public:
    class action {
    public:
        enum action_t {
            noAction = 0,
            queueAction = 1,
            predicateAction = 2,
            fileAction = 3,
            textAction = 4,
            callbackAction = 5
        };
        typedef bool (*predicate_t)(refPtr<httpServer_RequestEntry>);
        typedef void (*callback_t)(refPtr<httpServer_RequestEntry>, int);

        action() = default;
        // A file (content is the file name) or text action.
        action(action_t k, std::string const& type, std::string const& c)
            : kind(k), contentType(type), content(c) {}
        action(predicate_t p, void* data) : kind(predicateAction), predicate(p), userData(data) {}
        action(callback_t c, void* data) : kind(callbackAction), callback(c), userData(data) {}
        explicit action(void* data) : kind(queueAction), userData(data) {}

        action_t kind = noAction;
        predicate_t predicate = nullptr;
        callback_t callback = nullptr;
        std::string contentType;
        std::string content;
        void* userData = nullptr;
    };

    // The action stored for the path (exact bytes, no query), or action() when there is none.
    action findAction(std::string const& path) const;
    action getDefaultAction() const;
    void setDefaultAction(action const& a);
    void addAction(std::string const& path, action const& a);
    void removePath(std::string const& path);

    void addFileAction(std::string const& path, std::string const& contentType,
                       uniString::utf8 const& fileName);
    void addTextAction(std::string const& path, std::string const& contentType,
                       std::string const& text);
    void addPredicateAction(std::string const& path, action::predicate_t predicate, void* userData);
    void addCallbackAction(std::string const& path, action::callback_t callback, void* userData);
    void addQueueAction(std::string const& path, void* userData);
    void setDefaultQueueAction(void* userData);
    void setDefaultPredicateAction(action::predicate_t predicate, void* userData);
    void setDefaultFileAction(std::string const& contentType, std::string const& fileName);
    void setDefaultTextAction(std::string const& contentType, std::string const& text);

private:
    mutable ZELT_namespace::mutex lock;
    std::map<std::string, action> actions;
    action defaultAction;
};
