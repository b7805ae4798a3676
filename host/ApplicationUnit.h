// The platform's application object as the framework sees it: it owns the main
// window and runs it. The window layer implements it; the framework entries
// at the top drive it.
#pragma once

class TApplication {
 public:
  virtual ~TApplication() = default;
  // Creates the main window (which starts the listener), shows it until it is
  // closed, then destroys it (which stops the listener), also after an error.
  virtual void RunMainForm() = 0;
};
