"use strict";
// The login page: its words, and why the last attempt was refused.
document.addEventListener("DOMContentLoaded", () => {
  Console18n.apply();
  const query = new URLSearchParams(location.search);
  const error = query.get("error");
  // The server says how long the wait is; a number only, so nothing else reaches the page.
  const seconds = /^[0-9]{1,4}$/.test(query.get("seconds") || "") ? Number(query.get("seconds")) : 0;
  const box = document.getElementById("login-error");
  const text = () => {
    if (error === "wait") return seconds > 0 ? Console18n.t("loginWaitSeconds", seconds) : Console18n.t("loginWait");
    return Console18n.t(error === "missing" ? "loginMissing" : "loginFailed");
  };
  if (error) {
    box.textContent = text();
    box.hidden = false;
  }
  document.getElementById("lang-switch").addEventListener("click", () => {
    Console18n.switchLanguage();
    Console18n.apply();
    if (error) box.textContent = text();
  });
});
