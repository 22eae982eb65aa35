/*
 * Builds the code window as a credential window that uses the code prompt's title key.
 */
#include "ui/AirPlayCodeWindowController.h"

namespace mv {

AirPlayCodeWindowController::AirPlayCodeWindowController(QWidget* parent)
    : AirPlayCredentialWindow(QStringLiteral("promptAirPlayCodeTitle"), parent)
{}

} // namespace mv
