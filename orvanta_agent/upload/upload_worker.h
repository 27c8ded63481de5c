// The upload worker: the thread that takes finished clips off the upload
// queue one at a time, in the order they were finished, and sends each down
// the transcoding stage and then the upload stage, telling the agent's health
// what became of each: accepted, refused with its status, or failed by kind.
//
// Errors: the worker never throws. The stages log their own failures; an
// unexpected one is a line on standard error, and the worker goes on with
// the next clip. Every item taken is marked done, whatever became of it.
#pragma once

#include <string>

#include "health.h"
#include "transcode.h"
#include "upload.h"
#include "upload_queue.h"

namespace orvanta {

// The worker thread's body; returns when it takes the stop marker.
void upload_worker(UploadQueue& queue, const TranscodeChoice& transcoding, const UploadTarget& target, Health& health);

// What `result` tells the health: an accepted clip waits no more and clears
// an upload problem; a refusal or a failure is one, by its kind. A clip that
// was not there to send tells nothing.
void report_upload(const UploadResult& result, Health& health);

// The service's own reason in a refusal's reply, for the user: the "error"
// or "message" text of a JSON object, else the reply as logged.
std::string refusal_reason(const std::string& reply);

}  // namespace orvanta
