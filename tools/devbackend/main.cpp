// devbackend: the local stand-in for the store backend, on loopback.
//
//   devbackend --data DIR [--port N] [--tls] [--tls-port N] [--tls-dir DIR] [--log FILE]
//              [--upload-dir DIR] [--sign-key KEY] [--no-signature-check] [--faults FILE]
//              [--components DIR [--components-rate BYTES] [--components-ignore-range]]
//              [--collector-port N --collector-key PEM [--collector-events FILE]]
//              [--ports-file FILE]
//
// --collector-events appends each analytics event the collector decodes to FILE as a JSON line.
// --components-ignore-range answers every component GET with 200 and the whole archive, though
// HEAD says "Accept-Ranges: bytes" (a server that advertises ranges and ignores them).
// Prints the ports it listens on as one line of JSON on stdout (and into --ports-file, written
// whole under a temporary name and renamed), then serves until SIGINT or SIGTERM. Faults can be scripted at start (--faults: [{"route":..., "steps":[...]}]) and at run
// time (POST /devbackend/faults with the same JSON; GET /devbackend/requests; POST
// /devbackend/reset).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/devbackend/api/backend.h"
#include "tools/devbackend/collector/analytics_collector.h"
#include "tools/devbackend/range_server/range_server.h"

namespace {

struct Args {
  devbackend::BackendOptions backend;
  std::filesystem::path faults_file;
  int64_t components_rate = 0;  // body bytes per second per component response, 0: unlimited
  bool components_ignore_range = false;
  std::filesystem::path components_dir;
  std::optional<int> collector_port;
  std::filesystem::path collector_key;
  std::filesystem::path collector_events;
  std::filesystem::path ports_file;
};

[[noreturn]] void Usage(const std::string& error) {
  std::cerr << "devbackend: " << error << "\n"
            << "usage: devbackend --data DIR [--port N] [--tls] [--tls-port N] [--tls-dir DIR]\n"
            << "                  [--log FILE] [--upload-dir DIR] [--sign-key KEY]\n"
            << "                  [--no-signature-check] [--faults FILE]\n"
            << "                  [--components DIR [--components-rate BYTES] [--components-ignore-range]]\n"
            << "                  [--collector-port N --collector-key PEM [--collector-events FILE]]\n"
            << "                  [--ports-file FILE]\n";
  std::exit(2);
}

int ParsePort(const std::string& text) {
  try {
    std::size_t used = 0;
    const int port = std::stoi(text, &used);
    if (used == text.size() && port >= 0 && port <= 65535) return port;
  } catch (const std::exception&) {
  }
  Usage("bad port: " + text);
}

Args ParseArgs(int argc, char** argv) {
  Args args;
  args.backend.control_routes = true;
  std::vector<std::string> a(argv + 1, argv + argc);
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto value = [&]() -> const std::string& {
      if (i + 1 >= a.size()) Usage("missing value for " + a[i]);
      return a[++i];
    };
    const std::string& opt = a[i];
    if (opt == "--data") {
      args.backend.data_dir = value();
    } else if (opt == "--port") {
      args.backend.http_port = ParsePort(value());
    } else if (opt == "--tls") {
      args.backend.tls = true;
    } else if (opt == "--tls-port") {
      args.backend.tls = true;
      args.backend.https_port = ParsePort(value());
    } else if (opt == "--tls-dir") {
      args.backend.tls_dir = value();
    } else if (opt == "--log") {
      args.backend.log_file = value();
    } else if (opt == "--upload-dir") {
      args.backend.upload_dir = value();
    } else if (opt == "--sign-key") {
      args.backend.sign_key = value();
    } else if (opt == "--no-signature-check") {
      args.backend.check_signature = false;
    } else if (opt == "--faults") {
      args.faults_file = value();
    } else if (opt == "--components") {
      args.components_dir = value();
    } else if (opt == "--components-rate") {
      args.components_rate = std::stoll(value());
    } else if (opt == "--components-ignore-range") {
      args.components_ignore_range = true;
    } else if (opt == "--ports-file") {
      args.ports_file = value();
    } else if (opt == "--collector-port") {
      args.collector_port = ParsePort(value());
    } else if (opt == "--collector-key") {
      args.collector_key = value();
    } else if (opt == "--collector-events") {
      args.collector_events = value();
    } else {
      Usage("unknown option " + opt);
    }
  }
  if (args.backend.data_dir.empty()) Usage("--data is required");
  return args;
}

void LoadFaults(devbackend::Backend& backend, const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  nlohmann::json j = nlohmann::json::parse(in);
  if (!j.is_array()) j = nlohmann::json::array({j});
  for (const auto& entry : j) {
    std::vector<devbackend::FaultStep> steps;
    for (const auto& s : entry.at("steps")) steps.push_back(devbackend::FaultStepFromJson(s));
    backend.faults().Add(entry.at("route").get<std::string>(), steps);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args = ParseArgs(argc, argv);

  // Block the stop signals before any server thread starts; the main thread waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  nlohmann::json ports;
  try {
    devbackend::Backend backend(args.backend);
    if (!args.faults_file.empty()) LoadFaults(backend, args.faults_file);
    backend.Start();
    ports["http_port"] = backend.http_port();
    if (args.backend.tls) {
      ports["https_port"] = backend.https_port();
      ports["ca_file"] = backend.certificates()->ca_file.string();
    }
    // Component archives (range server) and the analytics collector mount here: each starts
    // its service, sets its port in `ports` and, for components, calls
    // backend.SetComponentsBaseUrl(...) so client-update answers point at it.
    std::optional<devbackend::RangeServer> components;
    if (!args.components_dir.empty()) {
      components.emplace();
      devbackend::Faults faults;
      faults.rate_limit = args.components_rate;
      faults.ignore_range = args.components_ignore_range;
      components->ServeFolder("/components/", args.components_dir, faults);
      ports["components_port"] = components->Start();
      backend.SetComponentsBaseUrl(components->Url("/components"));
    }
    std::optional<devbackend::AnalyticsCollector> collector;
    if (args.collector_port) {
      if (args.collector_key.empty()) throw std::runtime_error("--collector-port needs --collector-key");
      std::ifstream key_in(args.collector_key);
      std::stringstream key;
      key << key_in.rdbuf();
      collector.emplace(key.str());
      if (!args.collector_events.empty()) collector->SetEventLog(args.collector_events);
      if (!collector->Start(*args.collector_port)) throw std::runtime_error("collector cannot listen");
      ports["collector_port"] = collector->port();
    }
    std::cout << ports.dump() << std::endl;
    if (!args.ports_file.empty()) {
      const std::filesystem::path partial = args.ports_file.string() + ".partial";
      std::ofstream(partial) << ports.dump() << "\n";
      std::filesystem::rename(partial, args.ports_file);
    }

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    if (collector) collector->Stop();
    if (components) components->Stop();
    backend.Stop();
  } catch (const std::exception& e) {
    std::cerr << "devbackend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
