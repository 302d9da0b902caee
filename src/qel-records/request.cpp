/*
 * Joins the request types to the JSON layer: each function hands its input to a template that
 * works from the tables in the header.
 */
#include "qel-records/request.hpp"

namespace qel::records {

Result<SteerAction> steer_action_deserialize(const json::Value& value) { return json::read_value<SteerAction>(value); }

Result<Connect> Connect::deserialize(const json::Value& object) { return json::read_value<Connect>(object); }

Result<Target> Target::deserialize(const json::Value& value) { return json::read_value<Target>(value); }

Result<Request> Request::deserialize(std::string_view body) { return json::read_text<Request>(body); }

std::string Request::serialize() const { return json::write_text(*this); }

}  // namespace qel::records
