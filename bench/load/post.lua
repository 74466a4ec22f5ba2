-- POSTs one ePOS-Print envelope (the file named by BODY_FILE) the way the
-- point-of-sale client does, and counts every answer that is not the success
-- envelope: a run of failures measures nothing.
local f = assert(io.open(assert(os.getenv("BODY_FILE"), "BODY_FILE not set"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "text/plain;charset=UTF-8"

local threads = {}

function setup(thread)
   table.insert(threads, thread)
end

function init(args)
   ok = 0
   failed = 0
   first_failure = nil
end

function response(status, headers, body)
   if status == 200 and body:find('<response success="true" code="0"', 1, true) then
      ok = ok + 1
   else
      failed = failed + 1
      if not first_failure then first_failure = status .. " " .. body:sub(1, 300) end
   end
end

function done(summary, latency, requests)
   local ok_total, failed_total, sample = 0, 0, nil
   for _, t in ipairs(threads) do
      ok_total = ok_total + t:get("ok")
      failed_total = failed_total + t:get("failed")
      sample = sample or t:get("first_failure")
   end
   local e = summary.errors
   local socket_errors = e.connect + e.read + e.write + e.timeout
   io.write(string.format("RESULT ok=%d failed=%d socket_errors=%d jobs_per_s=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
      ok_total, failed_total, socket_errors, ok_total / (summary.duration / 1e6),
      latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
   if sample then io.write("FIRST_FAILURE " .. sample:gsub("\n", " ") .. "\n") end
end
