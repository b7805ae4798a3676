#pragma once

#include <libpq-fe.h>

// libpq, opened on first use: a service that keeps its records in SQLite maps
// none of it, nor the TLS, Kerberos and LDAP libraries it brings.
struct TPgLibrary {
  decltype(&::PQconnectdbParams) PQconnectdbParams;
  decltype(&::PQstatus) PQstatus;
  decltype(&::PQerrorMessage) PQerrorMessage;
  decltype(&::PQfinish) PQfinish;
  decltype(&::PQsocket) PQsocket;
  decltype(&::PQtransactionStatus) PQtransactionStatus;
  decltype(&::PQsetNoticeReceiver) PQsetNoticeReceiver;
  decltype(&::PQsendQuery) PQsendQuery;
  decltype(&::PQsendQueryParams) PQsendQueryParams;
  decltype(&::PQisBusy) PQisBusy;
  decltype(&::PQconsumeInput) PQconsumeInput;
  decltype(&::PQgetResult) PQgetResult;
  decltype(&::PQresultStatus) PQresultStatus;
  decltype(&::PQresultErrorMessage) PQresultErrorMessage;
  decltype(&::PQresultErrorField) PQresultErrorField;
  decltype(&::PQntuples) PQntuples;
  decltype(&::PQgetisnull) PQgetisnull;
  decltype(&::PQgetvalue) PQgetvalue;
  decltype(&::PQcmdTuples) PQcmdTuples;
  decltype(&::PQclear) PQclear;
  decltype(&::PQconninfoParse) PQconninfoParse;
  decltype(&::PQconninfoFree) PQconninfoFree;
  decltype(&::PQfreemem) PQfreemem;
};

// Loads libpq the first time; throws std::runtime_error saying what to install
// when it cannot be loaded.
const TPgLibrary& Pq();
