"use strict";
// The login page: its words, and why the last attempt was refused.
document.addEventListener("DOMContentLoaded", () => {
  Console18n.apply();
  const error = new URLSearchParams(location.search).get("error");
  const box = document.getElementById("login-error");
  if (error) {
    box.textContent = Console18n.t(error === "wait" ? "loginWait" : error === "missing" ? "loginMissing" : "loginFailed");
    box.hidden = false;
  }
  document.getElementById("lang-switch").addEventListener("click", () => {
    Console18n.switchLanguage();
    Console18n.apply();
    if (error) box.textContent = Console18n.t(error === "wait" ? "loginWait" : error === "missing" ? "loginMissing" : "loginFailed");
  });
});
