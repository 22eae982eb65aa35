#pragma once

#include "renderers/UPPBasicService.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>

class UPPMediaRendererDevice;

// What a renderer that was lost during a session plays once it is found again. A renderer that
// was frozen or cut off plays on from its buffer when it comes back, although the program ended
// its session: when it plays, or is paused on, one of the links of the sessions that ended with
// it, it is told to stop, once. A renderer that plays something else, or nothing, is left alone.
//
// The renderer is asked GetTransportInfo; while it plays, is paused or is on its way to playing
// (TRANSITIONING), GetMediaInfo (CurrentURI) and, when that names none of the links,
// GetPositionInfo (TrackURI). A renderer that has just come back may be slow to answer: a
// question not answered within its deadline is asked again, up to maxAsks times, and an answer to
// any of its asks counts. A question whose last ask is not answered counts as failed (a failed
// GetMediaInfo leads on to GetPositionInfo; the others leave the renderer alone), and the check
// gives up, leaving the renderer alone, once the window from its start has passed while it asks.
//
// Main thread only. The check holds the renderer until it is done and its questions are answered
// or timed out, or until whoever ran it ends it (the program on its way out).
class DlnaFoundAgainCheck
{
public:
    // The SOAP action's own time-out also bounds every ask.
    static constexpr int kAnswerTimeoutMs = UPPBasicService::kActionTimeoutMs;
    static constexpr int kMaxAsks = 3;
    static constexpr int kWindowMs = 30000;

    struct Timings
    {
        int answerTimeoutMs = kAnswerTimeoutMs; // the deadline of one ask
        int maxAsks = kMaxAsks;                 // the asks of one question
        int windowMs = kWindowMs;               // for every question, from the start
    };

    enum class Outcome
    {
        StopSent,           // it played or paused on an ended link, and was told to stop
        PlaysSomethingElse, // it plays another link
        Idle,               // it plays nothing
        LeftForNewSession,  // a session started on it meanwhile: nothing was sent
        NoAnswer,           // it did not say what it plays, or not in time
    };

    // endedLinks: the links of the sessions that ended when the renderer was lost. mayStop is
    // asked before the renderer is asked and again just before the Stop goes; false leaves the
    // renderer alone (a session the user started on it meanwhile). done (may be empty) hears the
    // outcome once.
    class Handle;
    static Handle run(const std::shared_ptr<UPPMediaRendererDevice>& renderer, const QStringList& endedLinks,
                      const Timings& timings, std::function<bool()> mayStop,
                      std::function<void(Outcome)> done);

    // Whether a TransportState is one of a renderer that holds a link to play: PLAYING,
    // PAUSED_PLAYBACK or TRANSITIONING, whatever the case and the spaces around it.
    static bool holdsLinkToPlay(const QString& transportState);
};

// One check run, held weakly.
class DlnaFoundAgainCheck::Handle
{
public:
    Handle() = default;
    // Whether the check still holds anything: it asks, or one of its questions is under way.
    bool isUnderWay() const { return !m_check.expired(); }
    // Ends it: nothing more is asked or sent, done is not called, and what it holds (the renderer,
    // its questions under way) goes. Nothing once it no longer holds anything.
    void end() const;

private:
    friend class DlnaFoundAgainCheck;
    explicit Handle(std::weak_ptr<void> check) : m_check(std::move(check)) {}
    std::weak_ptr<void> m_check;
};
