// How the program shows errors: ReportError's reporter, a message box over the active window.
#pragma once

class CError;

// The caption of the program's message boxes.
extern const char kMessageBoxCaption[];

// ReportError's reporter (install with SetErrorReporter): the error's whole message, inner errors
// included; flags kErrorIcon gives the error icon. Returns the button pressed (wxOK).
int ShowErrorMessageBox(const CError& error, long flags);
