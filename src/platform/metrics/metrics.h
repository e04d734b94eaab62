#pragma once
// The process's metrics, one registry for the whole gateway, and their
// Prometheus text form for the status listener. Every call is safe from any
// thread and cheap enough for the request path (one locked label look-up).
//
//   metrics::CountRequest(route, 0, took);        // a forwarded reply
//   metrics::CountSlotRefusal(route);
//   std::string body = metrics::Text();           // GET /metrics
//
// Labels are bounded sets only: a route is its id ("none" when the request
// matched none), never an appid.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::metrics {

// gateway_build_info{version} 1.
void SetBuildInfo(std::string_view version);

// gateway_requests_total{route,code} and gateway_request_duration_seconds{route}:
// `code` is the reply's error_code, 0 for a forwarded reply.
void CountRequest(std::string_view route, std::int64_t code, std::chrono::duration<double> took);
// gateway_http_refusals_total{status}: requests the HTTP layer refused before
// any route was looked up (a malformed, too large or ambiguous head).
void CountHttpRefusal(int status);
// gateway_upstream_attempts_total{route,outcome}: "ok", "failed" or "cancelled".
void CountUpstreamAttempt(std::string_view route, std::string_view outcome);
// gateway_slots_held{route}: slots this process holds, moved by `delta`.
void AddSlotsHeld(std::string_view route, int delta);
// gateway_slot_refusals_total{route}.
void CountSlotRefusal(std::string_view route);
// gateway_slots_reaped_total{route}: slots given back for leases that lapsed.
void CountSlotsReaped(std::string_view route, std::int64_t slots);
// gateway_charges_total{route,result} ("committed", "insufficient", "failed");
// a committed charge also adds `amount` to gateway_charged_amount_total{route}.
void CountCharge(std::string_view route, std::string_view result, std::int64_t amount);
// gateway_billing_retries_total: billing transactions run again after the
// server rolled them back (a deadlock, a certification failure, a node lost).
void CountBillingRetry();
// gateway_store_errors_total{store} ("mysql", "redis").
void CountStoreError(std::string_view store);
// gateway_store_up{store}: 1 when the store answered its last probe.
void SetStoreUp(std::string_view store, bool up);
// gateway_log_records_dropped_total{sink} ("file", "graylog", ...).
void CountLogRecordDropped(std::string_view sink);
// gateway_failure_rows_dropped_total: failure rows not written because too
// many were being written already.
void CountFailureRowDropped();
// gateway_config_reloads_total{result} ("ok", "failed").
void CountConfigReload(bool ok);

// Every metric in the Prometheus text exposition format 0.0.4.
[[nodiscard]] std::string Text();

// The content type of Text().
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace platform::metrics
