/*
 * Puts a recording handler into the library's global notify state for the lifetime of one object,
 * so a test can ask afterwards what was reported. Queries work on a copy of the list taken under
 * the handler's lock. Since the state is global, nested captures have to end in reverse order of
 * creation.
 */
#ifndef KIV_TESTS_NOTIFYCAPTURE_H
#define KIV_TESTS_NOTIFYCAPTURE_H

#include <kiv/Notify>
#include <kiv/ref_ptr>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kivtest {

/** Captures every notify message while alive (and raises the level so nothing is
  * dropped); restores the previous handler and level afterwards. */
class NotifyCapture
{
    public:
        explicit NotifyCapture(kiv::NotifySeverity level = kiv::DEBUG_FP)
            : _handler(new Handler), _previousHandler(kiv::getNotifyHandler()),
              _previousLevel(kiv::getNotifyLevel())
        {
            /* The old handler and level were already read in the initialiser list; reading them
               after this call would save the capture's own. */
            kiv::setNotifyHandler(_handler.get());
            kiv::setNotifyLevel(level);
        }
        ~NotifyCapture()
        {
            kiv::setNotifyHandler(_previousHandler.get());
            kiv::setNotifyLevel(_previousLevel);
        }

        /** Messages as written, each usually ending with its end of line. */
        std::vector<std::pair<kiv::NotifySeverity, std::string>> messages() const
        {
            std::lock_guard<std::mutex> lock(_handler->mutex);
            return _handler->messages;
        }

        /** Number of messages of the given severity containing the given text. */
        int count(kiv::NotifySeverity severity, const std::string& text) const
        {
            int n = 0;
            /* The loop runs over the copy, so the lock is not held while searching. */
            for (const auto& m : messages())
                if (m.first == severity && m.second.find(text) != std::string::npos) ++n;
            return n;
        }

        bool contains(const std::string& text) const
        {
            for (const auto& m : messages())
                if (m.second.find(text) != std::string::npos) return true;
            return false;
        }

        void clear()
        {
            /* Only the list is emptied; the handler and the level stay in place. */
            std::lock_guard<std::mutex> lock(_handler->mutex);
            _handler->messages.clear();
        }

    private:
        struct Handler : public kiv::NotifyHandler
        {
            void notify(kiv::NotifySeverity severity, const char* message) override
            {
                std::lock_guard<std::mutex> lock(mutex);
                /* The text is copied into a string here, so message must not be null. */
                messages.emplace_back(severity, message);
            }
            mutable std::mutex mutex;
            std::vector<std::pair<kiv::NotifySeverity, std::string>> messages;
        };

        kiv::ref_ptr<Handler> _handler;
        /* Holding a reference keeps the replaced handler alive until it is put back. */
        kiv::ref_ptr<kiv::NotifyHandler> _previousHandler;
        kiv::NotifySeverity _previousLevel;
};

}

#endif
