// httpServer_Actions: the path-to-action table under its lock, and the not-found texts. Any
// thread.
#include "httpframework/httpServer_Actions.h"

// Look-ups and changes meet in two pieces of shared state, the path map and the default action.
// The add and set helpers build an action value and pass it to addAction or setDefaultAction,
// which take the lock, so the helpers need no guard of their own. A path look-up doesn't fall back
// to the default: a caller asks for that separately, and the table may change between the two
// calls.
std::string const notFoundStatusLine = "HTTP/1.0 404 Resource Not Found\r\n";
std::string const notFoundPage = "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not "
                                 "Found (Tinserve)</BODY></HTML>";

// A miss yields kind noAction. The copy is made before the guard is released, so a later
// removePath can't invalidate it; userData is copied as a bare pointer.
httpServer_Actions::action httpServer_Actions::findAction(std::string const& path) const {
    stackLock guard(lock);
    auto const it = actions.find(path);
    return it == actions.end() ? action() : it->second;
}

httpServer_Actions::action httpServer_Actions::getDefaultAction() const {
    stackLock guard(lock);
    return defaultAction;
}

void httpServer_Actions::setDefaultAction(action const& a) {
    stackLock guard(lock);
    defaultAction = a;
}

// An existing entry is replaced whole: adding "/a" as text, then as a file, leaves only the file.
void httpServer_Actions::addAction(std::string const& path, action const& a) {
    stackLock guard(lock);
    actions[path] = a;
}

// Removing an absent path does nothing.
void httpServer_Actions::removePath(std::string const& path) {
    stackLock guard(lock);
    actions.erase(path);
}

void httpServer_Actions::addFileAction(std::string const& path, std::string const& contentType,
                                       uniString::utf8 const& fileName) {
    addAction(path, action(action::fileAction, contentType, fileName.hideAsString()));
}

void httpServer_Actions::addTextAction(std::string const& path, std::string const& contentType,
                                       std::string const& text) {
    addAction(path, action(action::textAction, contentType, text));
}

// The predicate's type selects the constructor that sets predicateAction.
void httpServer_Actions::addPredicateAction(std::string const& path, action::predicate_t predicate,
                                            void* userData) {
    addAction(path, action(predicate, userData));
}

void httpServer_Actions::addCallbackAction(std::string const& path, action::callback_t callback,
                                           void* userData) {
    addAction(path, action(callback, userData));
}

// A lone pointer selects queueAction, even when it is null.
void httpServer_Actions::addQueueAction(std::string const& path, void* userData) {
    addAction(path, action(userData));
}

void httpServer_Actions::setDefaultQueueAction(void* userData) {
    setDefaultAction(action(userData));
}

void httpServer_Actions::setDefaultPredicateAction(action::predicate_t predicate, void* userData) {
    setDefaultAction(action(predicate, userData));
}

// The file name goes into content, the field that otherwise holds a fixed text; kind tells them
// apart.
void httpServer_Actions::setDefaultFileAction(std::string const& contentType,
                                              std::string const& fileName) {
    setDefaultAction(action(action::fileAction, contentType, fileName));
}

void httpServer_Actions::setDefaultTextAction(std::string const& contentType,
                                              std::string const& text) {
    setDefaultAction(action(action::textAction, contentType, text));
}
