// The boot scheduled task: its definition and its registration with schtasks.
#pragma once

#include <string>
#include <string_view>

#include "platform/host.h"

namespace quorvel::host_setup {

// The task definition, with the fields {task_name}, {delay}, {recheck},
// {command} and {arguments}. Only a definition document can switch off the
// defaults that stop a task on battery power and end it after three days.
inline constexpr std::string_view TASK_XML = R"xml(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Quorvel EPOS Printer - local print middleware (long-running service).</Description>
    <URI>\{task_name}</URI>
  </RegistrationInfo>
  <Triggers>
    <BootTrigger>
      <Enabled>true</Enabled>
      <Delay>{delay}</Delay>
    </BootTrigger>
    <TimeTrigger>
      <StartBoundary>2020-01-01T00:00:00</StartBoundary>
      <Enabled>true</Enabled>
      <Repetition>
        <Interval>{recheck}</Interval>
        <StopAtDurationEnd>false</StopAtDurationEnd>
      </Repetition>
    </TimeTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>S-1-5-18</UserId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>true</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <WakeToRun>false</WakeToRun>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <Priority>7</Priority>
    <RestartOnFailure>
      <Interval>PT1M</Interval>
      <Count>3</Count>
    </RestartOnFailure>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>{command}</Command>
      <Arguments>{arguments}</Arguments>
    </Exec>
  </Actions>
</Task>
)xml";

// Element content escaping: "&" first, then "<" and ">"; quotes stay.
std::string xml_escape(std::string_view text);

// TASK_XML filled in; task_name, command and arguments are escaped here.
std::string task_definition(std::string_view task_name, std::string_view delay,
                            std::string_view recheck, std::string_view command,
                            std::string_view arguments);

// The document as the definition file holds it: UTF-16LE with a byte-order
// mark and CR LF line ends. Throws ValueError for text that is not UTF-8.
std::string definition_file_bytes(std::string_view document);

// Registers (creates or replaces) the task from its filled definition, written
// to "<task_name>-task.xml" in the temporary directory for the time of the
// schtasks run and removed again whatever happens. Returns schtasks' result
// unjudged; throws when the file cannot be written or schtasks cannot start.
platform::CommandResult _register_task(const std::string& task_name, const std::string& command,
                                       const std::string& arguments, const std::string& delay);

// The install step: registers the task TASK_NAME to start this executable
// with --service, and logs the outcome. True when schtasks took the
// definition; false when skipped or failed. Never throws.
bool ensure_task();

}  // namespace quorvel::host_setup
