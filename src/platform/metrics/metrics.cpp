/*
 * Keeps the process's counters, gauges and histogram in one Prometheus registry and renders them
 * as text. The recording functions go through a single lazily built set of metric families, pick
 * the series for the given labels and change its value. Series appear as label values are first
 * used, except the two counters without labels, which are created along with the families. Text()
 * collects from the same registry, so it shows whatever has been recorded up to that moment.
 */
#include "platform/metrics/metrics.h"

#include <memory>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace platform::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// From 1 ms to 60 s: requests wait 10 s by default before they are forwarded.
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 11, 12.5, 15, 20, 30, 60};

// The registry must stay the first member: members are initialised in declaration order, and each
// family below registers itself through it. The references point to families the registry owns, so
// they stay valid as long as this object holds it.
struct Families {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>& requests =
      BuildCounter().Name("gateway_requests_total").Help("Requests answered, by route and error_code (0: forwarded)").Register(*registry);
  prometheus::Family<prometheus::Histogram>& duration =
      BuildHistogram().Name("gateway_request_duration_seconds").Help("Time from a request's head to its reply").Register(*registry);
  prometheus::Family<prometheus::Counter>& attempts =
      BuildCounter().Name("gateway_upstream_attempts_total").Help("Forwarding attempts, by route and outcome").Register(*registry);
  prometheus::Family<prometheus::Gauge>& slotsHeld =
      BuildGauge().Name("gateway_slots_held").Help("Route slots this process holds").Register(*registry);
  prometheus::Family<prometheus::Counter>& refusals =
      BuildCounter().Name("gateway_slot_refusals_total").Help("Requests refused for want of a free slot").Register(*registry);
  prometheus::Family<prometheus::Counter>& reaped =
      BuildCounter().Name("gateway_slots_reaped_total").Help("Slots given back for leases that lapsed").Register(*registry);
  prometheus::Family<prometheus::Counter>& charges =
      BuildCounter().Name("gateway_charges_total").Help("Billing outcomes, by route and result").Register(*registry);
  prometheus::Family<prometheus::Counter>& charged =
      BuildCounter().Name("gateway_charged_amount_total").Help("Sum of the prices of committed charges").Register(*registry);
  prometheus::Family<prometheus::Counter>& billingRetries =
      BuildCounter()
          .Name("gateway_billing_retries_total")
          .Help("Billing transactions run again after the server rolled them back")
          .Register(*registry);
  // Creating the series here, with no labels, exposes the counter at 0 before the first retry, and
  // spares each increment the label look-up.
  prometheus::Counter& billingRetriesTotal = billingRetries.Add({});
  prometheus::Family<prometheus::Counter>& storeErrors =
      BuildCounter().Name("gateway_store_errors_total").Help("Failed store commands, by store").Register(*registry);
  prometheus::Family<prometheus::Gauge>& storeUp =
      BuildGauge().Name("gateway_store_up").Help("1 when the store answered its last probe").Register(*registry);
  prometheus::Family<prometheus::Counter>& dropped =
      BuildCounter().Name("gateway_log_records_dropped_total").Help("Log records lost, by sink").Register(*registry);
  prometheus::Family<prometheus::Counter>& httpRefusals =
      BuildCounter()
          .Name("gateway_http_refusals_total")
          .Help("Requests refused for a malformed, too large or ambiguous head, by status")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& failureRowsDropped =
      BuildCounter()
          .Name("gateway_failure_rows_dropped_total")
          .Help("Failure rows not written because too many were being written already")
          .Register(*registry);
  prometheus::Counter& failureRowsDroppedTotal = failureRowsDropped.Add({});
  prometheus::Family<prometheus::Counter>& reloads =
      BuildCounter().Name("gateway_config_reloads_total").Help("Route table reloads, by result").Register(*registry);
  prometheus::Family<prometheus::Gauge>& buildInfo =
      BuildGauge().Name("gateway_build_info").Help("The running build; always 1").Register(*registry);
};

// Built on the first call from anywhere; the language makes the initialisation of a local static
// happen once even when several threads arrive together.
Families& families() {
  static Families f;
  return f;
}

// Label maps hold std::string, and a string_view does not convert to one implicitly.
std::string text(std::string_view s) { return std::string(s); }

}  // namespace

// The version is a label, so a second call with another version would add a second series and
// leave the first at 1.
void SetBuildInfo(std::string_view version) { families().buildInfo.Add({{"version", text(version)}}).Set(1); }

void CountRequest(std::string_view route, std::int64_t code, std::chrono::duration<double> took) {
  Families& f = families();
  f.requests.Add({{"route", text(route)}, {"code", std::to_string(code)}}).Increment();
  // The histogram is labelled by route alone: each route already costs 19 buckets plus +Inf, and a
  // code label would multiply that. Buckets include their upper bound, so 10.4 s lands in the 11
  // bucket, and 75 s only in +Inf. The boundaries matter when a route's series is first created;
  // later calls get the existing one.
  f.duration.Add({{"route", text(route)}}, kDurationBuckets).Observe(took.count());
}

void CountUpstreamAttempt(std::string_view route, std::string_view outcome) {
  families().attempts.Add({{"route", text(route)}, {"outcome", text(outcome)}}).Increment();
}

// The gauge is moved, not set, so it stays right only while every slot added is later taken off
// under the same route.
void AddSlotsHeld(std::string_view route, int delta) {
  families().slotsHeld.Add({{"route", text(route)}}).Increment(static_cast<double>(delta));
}

void CountSlotRefusal(std::string_view route) { families().refusals.Add({{"route", text(route)}}).Increment(); }

void CountSlotsReaped(std::string_view route, std::int64_t slots) {
  families().reaped.Add({{"route", text(route)}}).Increment(static_cast<double>(slots));
}

void CountCharge(std::string_view route, std::string_view result, std::int64_t amount) {
  Families& f = families();
  f.charges.Add({{"route", text(route)}, {"result", text(result)}}).Increment();
  // The result is compared by its exact text. A call with "insufficient" and 500 adds 1 to the
  // outcomes and nothing to the sum; "committed" and 500 adds 1 and 500.
  if (result == "committed") f.charged.Add({{"route", text(route)}}).Increment(static_cast<double>(amount));
}

void CountBillingRetry() { families().billingRetriesTotal.Increment(); }

void CountStoreError(std::string_view store) { families().storeErrors.Add({{"store", text(store)}}).Increment(); }

void SetStoreUp(std::string_view store, bool up) { families().storeUp.Add({{"store", text(store)}}).Set(up ? 1 : 0); }

void CountLogRecordDropped(std::string_view sink) { families().dropped.Add({{"sink", text(sink)}}).Increment(); }

void CountHttpRefusal(int status) {
  families().httpRefusals.Add({{"status", std::to_string(status)}}).Increment();
}

void CountFailureRowDropped() { families().failureRowsDroppedTotal.Increment(); }

void CountConfigReload(bool ok) { families().reloads.Add({{"result", ok ? "ok" : "failed"}}).Increment(); }

// Collect() takes a snapshot of the families, which is then serialised into memory, so the caller
// gets a finished string.
std::string Text() {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families().registry->Collect());
  return out.str();
}

}  // namespace platform::metrics
