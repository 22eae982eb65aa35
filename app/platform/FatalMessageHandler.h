#pragma once

#include <QString>

namespace mv {

// Qt's message handler for the program. Every message goes on to Qt's own handler (standard
// error, which is the log); a fatal one (qFatal), after which Qt ends the process at once, is
// also written to the log at once, with the lines gathered before it, and to the terminal the
// program was started from, so that it is read wherever the user looks.
class FatalMessageHandler
{
public:
    // `terminal`: a descriptor of the terminal's standard error, or -1 when standard error still
    // goes there. Called once, before the application object is made.
    static void install(int terminal);

    // Closes the terminal's descriptor once start-up is over: a launcher that reads the
    // program's standard error through a pipe then sees its end, as it does for standard output.
    // Fatal messages from here on go to the log only.
    static void releaseTerminal();

    // While an explanation is set, a fatal message ends the process with status 1, without an
    // abort; the terminal gets the explanation before Qt's message, the log after it: for a
    // failure that the program expects and can explain (no display for the application object).
    // An empty text lets fatal messages end the process as Qt does.
    static void setExplanation(const QString& text);
};

} // namespace mv
